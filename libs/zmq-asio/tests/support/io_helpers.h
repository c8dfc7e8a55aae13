#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "zmq_asio/socket.h"

namespace zmq_asio_test {

// Runs the io_context until `_done` holds; false when the (generous) limit
// passed first, which only guards the test against hanging.
bool run_until(boost::asio::io_context& _io_context, const std::function<bool()>& _done,
    std::chrono::seconds _limit = std::chrono::seconds(30));

// Calls `_tick` on the io_context every `_period` until destroyed.
class repeater
{
public:
    repeater(boost::asio::io_context& _io_context, std::chrono::milliseconds _period, std::function<void()> _tick);
    ~repeater();

private:
    struct state;
    std::shared_ptr<state> m_state;
};

// Keeps one receive pending on a socket and collects what arrives, until the
// first error or until destroyed. `_on_frame` (optional) runs inside the
// receive handler before the next receive starts.
class receiver
{
public:
    receiver(orvix::zmq_asio::socket& _socket, std::function<void(const std::string&)> _on_frame = {});
    ~receiver();

    const std::vector<std::string>& frames() const;
    const boost::system::error_code& error() const;
    bool failed() const;

private:
    struct state;
    std::shared_ptr<state> m_state;
};

// "tcp://127.0.0.1:<port>" that `_socket` is bound to, after binding it to a
// free port.
std::string bind_any_port(orvix::zmq_asio::socket& _socket);

}  // namespace zmq_asio_test
