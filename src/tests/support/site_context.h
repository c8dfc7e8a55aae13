#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context/writable_context.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/zmq/message_stream.h"
#include "support/log_collector.h"

namespace httplib {
class Server;
}

namespace kelvane_test {

// A real HTTP server on 127.0.0.1 (a port it picks), run by a thread of the
// test, standing for the site server. Each path answers its set answer; a
// path without one gets 404. A held path keeps its requests waiting until it
// is released (or the server stops).
class site_server
{
public:
    site_server();
    ~site_server();

    // "http://127.0.0.1:<port>", the HTTP client's base address.
    std::string address() const;

    void set_answer(const std::string& _path, int _status, const std::string& _body);
    void hold(const std::string& _path);
    void release(const std::string& _path);

    std::size_t count(const std::string& _path) const;
    // Waits (at most 20 seconds) until the path has had that many requests.
    bool wait_for_requests(const std::string& _path, std::size_t _count) const;

private:
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<std::string, std::pair<int, std::string>> m_answers;
    std::set<std::string> m_held;
    std::map<std::string, std::size_t> m_counts;
};

// The paths of the two lists the connector loads.
std::string trackable_objects_path();
std::string sublocations_path();
// A list answer body of the site server for the path's kind, the elements
// given as JSON texts.
std::string trackable_objects_list(const std::vector<std::string>& _elements);
std::string sublocations_list(const std::vector<std::string>& _elements);

// A list element with its uid, its time of change and further members (JSON
// text of members, without braces; may be empty).
std::string site_object(const std::string& _uid, const std::string& _members);

// A "notify" message text (its "ts" 60, "ms" 250).
std::string notify(const std::string& _object, const std::string& _action, const std::string& _plist);

// What the site-context tests share: a log collector the root logger writes
// to, the root object, the main loop, an HTTP client of the test site server,
// a bus stream connected to _bus_address and the writable site context.
class site_context_environment
{
public:
    explicit site_context_environment(const std::string& _bus_address);
    ~site_context_environment();

    // Runs the main loop until the predicate holds, or at most 20 seconds;
    // returns the predicate. What handlers throw is kept in m_escaped.
    bool run_until(const std::function<bool()>& _predicate);
    void run_for(std::chrono::milliseconds _duration);

    // The log lines (date and "&kelvane_test:main " prefix taken out) that the
    // action writes.
    std::vector<std::string> log_lines_of(const std::function<void()>& _action);

    log_collector m_log;
    orvix::libs::core::logger m_logger{"kelvane_test", "main"};
    orvix::libs::core::core::ptr m_core;
    orvix::libs::core::events_loop::ptr m_loop;
    orvix::libs::core::events_loop::work::ptr m_work;
    orvix::libs::core::http::client::ptr m_http_client;
    orvix::libs::core::message_stream::ptr m_bus;
    orvix::context::writable_context m_context;
    std::vector<std::string> m_escaped;
    // Last, so that it stops first and releases held requests before the
    // client waits for them.
    site_server m_server;

private:
    int m_markers = 0;
};

}  // namespace kelvane_test
