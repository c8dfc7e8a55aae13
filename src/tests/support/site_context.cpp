/*
 * Builds the JSON texts that site-context tests feed to a site server and a message bus, and runs
 * the event loop they are handled on. The loop advances only inside run_until and run_for, on the
 * caller's thread, so a test sets up answers or messages first and then runs the loop until the
 * effect shows. Log output is cut out of one shared stream by numbered markers.
 */
#include "support/site_context.h"

#include "context_utils/object_info.h"

namespace kelvane_test {

using namespace std::chrono_literals;
namespace context_utils = orvix::libs::context_utils;

std::string trackable_objects_path()
{
    return context_utils::object_infos::trackable_object.m_rest_endpoint;
}

std::string sublocations_path()
{
    return context_utils::object_infos::sublocation.m_rest_endpoint;
}

namespace {

std::string list(const std::string& _member, const std::vector<std::string>& _elements)
{
    // Elements go in verbatim: member "x" with elements 1 and 2 gives {"x":[1,2]}, and no elements
    // give {"x":[]}.
    std::string text = "{\"" + _member + "\":[";
    for (std::size_t i = 0; i < _elements.size(); ++i) {
        text += (i == 0 ? "" : ",") + _elements[i];
    }
    return text + "]}";
}

}  // namespace

std::string trackable_objects_list(const std::vector<std::string>& _elements)
{
    return list(context_utils::object_infos::trackable_object.m_rest_json_name, _elements);
}

std::string sublocations_list(const std::vector<std::string>& _elements)
{
    return list(context_utils::object_infos::sublocation.m_rest_json_name, _elements);
}

std::string site_object(const std::string& _uid, const std::string& _members)
{
    // Neither the uid nor the members are escaped, so both must already be valid inside JSON.
    std::string text = R"({"uid":")" + _uid + R"(","updated_at":"2024-05-01T12:00:00.000Z")";
    if (!_members.empty()) {
        text += "," + _members;
    }
    return text + "}";
}

std::string notify(const std::string& _object, const std::string& _action, const std::string& _plist)
{
    return R"({"object":")" + _object + R"(","action":")" + _action + R"(","plist":)" + _plist
           + R"(,"ts":60,"ms":250})";
}

site_context_environment::site_context_environment(const std::string& _bus_address)
{
    // Members are built before this body runs, so the collector's endpoint and the server's
    // address are already available here.
    m_logger.connect(m_log.endpoint());
    m_core = orvix::libs::core::core::create(m_logger);
    m_loop = m_core->create_events_loop("main loop");
    // Keeps the loop from counting as stopped between runs, which would
    // interrupt the blocking loads.
    m_work = m_loop->create_work();
    m_http_client = m_loop->create_http_client(m_server.address(), 10s, {}, 1);
    m_bus = m_loop->create_zmq_message_stream(_bus_address);
}

site_context_environment::~site_context_environment()
{
    // Released here because m_server, declared last, would otherwise be destroyed before it.
    m_work.reset();
}

bool site_context_environment::run_until(const std::function<bool()>& _predicate)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The predicate is tested before each handler and once more before giving up. A handler that
    // blocks can overrun the deadline, which is checked only between handlers.
    while (!_predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        try {
            m_loop->get_io_context().run_one_for(20ms);
        } catch (const std::exception& e) {
            // A throwing handler ends only this step; the loop goes on with the next one.
            m_escaped.push_back(e.what());
        }
    }
    return true;
}

void site_context_environment::run_for(std::chrono::milliseconds _duration)
{
    const auto deadline = std::chrono::steady_clock::now() + _duration;
    // Waits longer than 20 seconds are cut short by the limit in run_until.
    run_until([&] { return std::chrono::steady_clock::now() >= deadline; });
}

std::vector<std::string> site_context_environment::log_lines_of(const std::function<void()>& _action)
{
    const std::string before = "-- marker " + std::to_string(++m_markers) + " --";
    m_logger.info(before);
    // Drains what was logged earlier, so that the second read starts with the action's own lines.
    m_log.receive_until(before);
    _action();
    const std::string after = "-- marker " + std::to_string(++m_markers) + " --";
    m_logger.info(after);
    std::vector<std::string> lines = m_log.receive_until(after);
    const std::string prefix = "&kelvane_test:main ";
    for (std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            line.erase(0, prefix.size());
        }
    }
    return lines;
}

}  // namespace kelvane_test
