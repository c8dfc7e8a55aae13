#include "support/site_context.h"

#include <stdexcept>
#include <utility>

#include <httplib.h>

#include "context_utils/object_info.h"

namespace kelvane_test {

using namespace std::chrono_literals;
namespace context_utils = orvix::libs::context_utils;

site_server::site_server()
    : m_server(std::make_unique<httplib::Server>())
{
    m_server->Get(".*", [this](const httplib::Request& _request, httplib::Response& _response) {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_counts[_request.path];
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_stopping || m_held.count(_request.path) == 0; });
        const auto answer = m_answers.find(_request.path);
        if (answer == m_answers.end()) {
            _response.status = 404;
            _response.set_content("no such list", "text/plain");
            return;
        }
        _response.status = answer->second.first;
        _response.set_content(answer->second.second, "application/json");
    });
    // One request per connection, so that stopping does not wait for an idle
    // kept-alive connection.
    m_server->set_keep_alive_max_count(1);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("site_server: cannot bind a loopback port");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

site_server::~site_server()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_server->stop();
    m_thread.join();
}

std::string site_server::address() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void site_server::set_answer(const std::string& _path, int _status, const std::string& _body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[_path] = {_status, _body};
}

void site_server::hold(const std::string& _path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.insert(_path);
}

void site_server::release(const std::string& _path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.erase(_path);
    }
    m_changed.notify_all();
}

std::size_t site_server::count(const std::string& _path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_counts.find(_path);
    return found == m_counts.end() ? 0 : found->second;
}

bool site_server::wait_for_requests(const std::string& _path, std::size_t _count) const
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count(_path) < _count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
    m_work.reset();
}

bool site_context_environment::run_until(const std::function<bool()>& _predicate)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!_predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        try {
            m_loop->get_io_context().run_one_for(20ms);
        } catch (const std::exception& e) {
            m_escaped.push_back(e.what());
        }
    }
    return true;
}

void site_context_environment::run_for(std::chrono::milliseconds _duration)
{
    const auto deadline = std::chrono::steady_clock::now() + _duration;
    run_until([&] { return std::chrono::steady_clock::now() >= deadline; });
}

std::vector<std::string> site_context_environment::log_lines_of(const std::function<void()>& _action)
{
    const std::string before = "-- marker " + std::to_string(++m_markers) + " --";
    m_logger.info(before);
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
