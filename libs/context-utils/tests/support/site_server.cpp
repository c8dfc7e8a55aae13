/*
 * Gives tests a scripted HTTP server, a reader of log records and an environment that joins both
 * to a main loop. A request runs in a thread of the HTTP library: its answer is chosen and its
 * path recorded first, then the handler waits out a hold and a delay, then it replies. The test
 * thread changes the script and reads the record under the same mutex. The log reader has no lock
 * and polls its socket from the calling thread. The loop moves on just while the test runs it.
 */
#include "support/site_server.h"

#include <stdexcept>
#include <utility>

#include <httplib.h>

#include <boost/asio/io_context.hpp>

namespace context_utils_test {

using namespace std::chrono_literals;

// The elements go in unquoted, so list_answer("alarms", "[]") has the body {"alarms":[]}. Status
// 200 and no delay come from the defaults.
answer list_answer(const std::string& _member, const std::string& _elements)
{
    answer result;
    result.m_body = "{\"" + _member + "\":" + _elements + "}";
    return result;
}

site_server::site_server()
    : m_server(std::make_unique<httplib::Server>())
{
    m_server->Get(".*", [this](const httplib::Request& _request, httplib::Response& _response) {
        // Taken before the wait, so a held request is already counted and its answer is fixed: a
        // set_answer made during the hold reaches later requests. next_answer locks m_mutex
        // itself, so it must run before the lock below.
        const answer reply = next_answer(_request.path);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || m_held.count(_request.path) == 0; });
            if (reply.m_delay > 0ms) {
                // Waiting gives up the mutex, so other requests and the test go on meanwhile. A
                // release of some path also wakes this wait, but the predicate sends it back for
                // the rest of the delay.
                m_changed.wait_for(lock, reply.m_delay, [this] { return m_stopping; });
            }
        }
        _response.status = reply.m_status;
        _response.set_content(reply.m_body, "application/json");
    });
    // One request per connection: a kept-alive connection would hold the
    // server's stop for its idle time-out.
    m_server->set_keep_alive_max_count(1);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        // Thrown before the thread starts, so there is nothing to join.
        throw std::runtime_error("site_server: cannot bind a loopback port");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // A stop before the thread runs its accept loop would be missed, and the
    // join would wait for ever.
    while (!m_server->is_running()) {
        std::this_thread::sleep_for(1ms);
    }
}

site_server::~site_server()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that a handler between its check and its wait cannot miss the
        // wake-up. Handlers must be let go before the join, as the accept loop returns after its
        // running handlers have ended.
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

void site_server::set_answer(const std::string& _path, answer _answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lasting[_path] = std::move(_answer);
}

void site_server::push_answer(const std::string& _path, answer _answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued[_path].push_back(std::move(_answer));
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
    // Handlers of all paths wait on one condition variable, so all are woken and each checks its
    // own path again.
    m_changed.notify_all();
}

std::vector<std::string> site_server::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t site_server::count(const std::string& _path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t result = 0;
    for (const std::string& path : m_requests) {
        result += path == _path ? 1 : 0;
    }
    return result;
}

bool site_server::wait_for_requests(const std::string& _path, std::size_t _count) const
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Blocks the calling thread without running the main loop, so it suits requests that need no
    // handler of that loop to be sent.
    while (count(_path) < _count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

answer site_server::next_answer(const std::string& _path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Requests that end in 404 are recorded too.
    m_requests.push_back(_path);
    auto queued = m_queued.find(_path);
    if (queued != m_queued.end() && !queued->second.empty()) {
        // With A pushed and B set, three requests get A, B, B.
        answer result = std::move(queued->second.front());
        queued->second.pop_front();
        return result;
    }
    auto lasting = m_lasting.find(_path);
    if (lasting != m_lasting.end()) {
        return lasting->second;
    }
    answer missing;
    missing.m_status = 404;
    missing.m_body = "no such list";
    return missing;
}

log_records::log_records()
    : m_socket(m_context, zmq::socket_type::pull)
{
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.bind("tcp://127.0.0.1:*");
    // The bind leaves the port to the system, so the real address has to be asked for before a
    // logger can connect.
    m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
}

std::string log_records::find(const std::string& _text)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        receive();
        for (auto it = m_received.begin(); it != m_received.end(); ++it) {
            if (it->find(_text) != std::string::npos) {
                std::string record = std::move(*it);
                // Drops the match and what came before it: after finding b in a, b, c just c is
                // left. Look for records in the order they are expected.
                m_received.erase(m_received.begin(), std::next(it));
                return record;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::string();
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool log_records::seen(const std::string& _text)
{
    receive();
    for (const std::string& record : m_received) {
        if (record.find(_text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void log_records::receive()
{
    zmq::message_t message;
    // With dontwait an empty queue gives an empty result, which ends the loop.
    while (m_socket.recv(message, zmq::recv_flags::dontwait)) {
        m_received.push_back(message.to_string());
    }
}

site_environment::site_environment()
{
    m_logger.connect(m_records.endpoint());
    m_core = orvix::libs::core::core::create(m_logger);
    m_loop = m_core->create_events_loop("main loop");
    m_client = m_loop->create_http_client(m_server.address(), 10s, {}, 1);
    m_work = m_loop->create_work();
}

site_environment::~site_environment()
{
    m_work.reset();
}

bool site_environment::run_until(const std::function<bool()>& _predicate)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The predicate is tested before the loop runs, so one that already holds runs no handler. The
    // 20 ms limit gets it tested again even when no handler is due, as for a count changed by the
    // server's thread.
    while (!_predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        m_loop->get_io_context().run_one_for(20ms);
    }
    return true;
}

void site_environment::run_for(std::chrono::milliseconds _duration)
{
    m_loop->get_io_context().run_for(_duration);
}

std::string element(const std::string& _uid, const std::string& _name, const std::string& _updated_at)
{
    // Nothing is escaped, so a quote or backslash in an argument would break the JSON.
    return R"({"uid":")" + _uid + R"(","name":")" + _name + R"(","updated_at":")" + _updated_at + R"("})";
}

std::string notify(const std::string& _object, const std::string& _action, const std::string& _plist,
                   const std::string& _rest)
{
    // The plist and the rest are raw JSON, the rest being members without braces: notify("ZONE",
    // "deleted", "{}", "") gives {"object":"ZONE","action":"deleted","plist":{}}.
    std::string text = R"({"object":")" + _object + R"(","action":")" + _action + R"(","plist":)" + _plist;
    if (!_rest.empty()) {
        text += "," + _rest;
    }
    return text + "}";
}

}  // namespace context_utils_test
