#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"

namespace httplib {
class Server;
}

namespace context_utils_test {

// One answer of the test site server.
struct answer
{
    int m_status = 200;
    std::string m_body;
    // The answer is held back this long (cut short when the server stops).
    std::chrono::milliseconds m_delay{0};
};

// A list answer: {"<member>":<elements>}, the elements given as JSON text.
answer list_answer(const std::string& _member, const std::string& _elements);

// A real HTTP server on 127.0.0.1 (a port it picks) in a thread of the test,
// standing for the site server. Each path answers its queued answers once
// each, in order, then its lasting answer; a path without answers gets 404.
// A held path keeps its requests waiting until it is released (or the server
// stops).
class site_server
{
public:
    site_server();
    ~site_server();

    // "http://127.0.0.1:<port>", the base address of the HTTP client.
    std::string address() const;

    void set_answer(const std::string& _path, answer _answer);
    void push_answer(const std::string& _path, answer _answer);
    void hold(const std::string& _path);
    void release(const std::string& _path);

    // The paths of the requests received so far, in order of arrival.
    std::vector<std::string> requests() const;
    std::size_t count(const std::string& _path) const;
    // Waits (at most 20 seconds) until the path has had that many requests.
    bool wait_for_requests(const std::string& _path, std::size_t _count) const;

private:
    answer next_answer(const std::string& _path);

    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<std::string, std::deque<answer>> m_queued;
    std::map<std::string, answer> m_lasting;
    std::set<std::string> m_held;
    std::vector<std::string> m_requests;
};

// The logger's debug socket, read by the test: a PULL socket on a loopback
// port the system picks.
class log_records
{
public:
    log_records();

    const std::string& endpoint() const { return m_endpoint; }

    // The first record not yet taken that contains the text, or empty after
    // 5 seconds without one; it is taken, with the records before it.
    std::string find(const std::string& _text);
    // Whether such a record has arrived, without waiting.
    bool seen(const std::string& _text);

private:
    // Takes in the records that have arrived, without waiting.
    void receive();

    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_endpoint;
    std::deque<std::string> m_received;
};

// What every site-context test needs: the site server, a logger whose
// records the test reads, the root object, the main loop and an HTTP client
// of the site server whose answers come back to that loop.
class site_environment
{
public:
    site_environment();
    ~site_environment();

    // Runs the main loop until the predicate holds, or at most 20 seconds;
    // returns the predicate. Exceptions of handlers reach the caller.
    bool run_until(const std::function<bool()>& _predicate);
    // Runs the main loop for the duration (exceptions of handlers reach the caller).
    void run_for(std::chrono::milliseconds _duration);

    log_records m_records;
    orvix::libs::core::logger m_logger{"kelvane_test", "main"};
    orvix::libs::core::core::ptr m_core;
    orvix::libs::core::events_loop::ptr m_loop;
    orvix::libs::core::http::client::ptr m_client;
    // Keeps the loop from stopping for lack of work between runs (a stopped
    // loop interrupts the blocking loads); released before the loop goes.
    orvix::libs::core::events_loop::work::ptr m_work;
    // Declared last, so that it stops first: answers still held back are
    // released before the client waits for its requests to end.
    site_server m_server;
};

// A list element of the site server with its uid, name and time of change.
std::string element(const std::string& _uid, const std::string& _name = "n",
                    const std::string& _updated_at = "2024-05-01T12:00:00.000Z");

// A "notify" message text.
std::string notify(const std::string& _object, const std::string& _action, const std::string& _plist,
                   const std::string& _rest = R"("ts":60,"ms":250)");

}  // namespace context_utils_test
