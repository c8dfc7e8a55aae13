#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/writable_context.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/zmq/message_stream.h"
#include "support/log_collector.h"
#include "support/site_server.h"

namespace kelvane_test {

// The site server of the site-context library's tests.
using site_server = context_utils_test::site_server;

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
