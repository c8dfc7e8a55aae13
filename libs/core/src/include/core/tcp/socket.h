#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

// Bytes to send, referred to and not copied.
using message = boost::string_view;

// A connected, non-blocking TCP socket on an events loop. It belongs to the
// loop's thread: use and destroy it there only. Every callback may destroy
// the socket.
class socket : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<socket>;
    // The received bytes, valid only during the call.
    using receive_callback = std::function<void(boost::string_view)>;
    using close_callback = std::function<void()>;
    using can_send_callback = std::function<void()>;
    using endpoint = boost::asio::ip::tcp::endpoint;

    // Closes the connection; operations under way call nothing.
    virtual ~socket() = default;

    // Called once when the peer ends the stream; receiving then stops. An
    // empty callback clears it.
    virtual void set_close_callback(close_callback _callback) = 0;
    // The first callback starts receiving (at most 65536 bytes a call); a
    // later one replaces it for the bytes that follow. The next read starts
    // after the callback returns, also when it throws, while the socket lives.
    // A read error other than the end of the stream is logged and ends
    // receiving without the close callback. An empty callback throws
    // check_failed_exception.
    virtual void set_receive_callback(receive_callback _callback) = 0;
    // The peer's address and port; a failure (a socket no longer connected)
    // throws boost::system::system_error.
    virtual endpoint get_remote_endpoint() const = 0;
    // Called when the wait of notify_that_send_is_possible ends. An empty
    // callback clears it.
    virtual void set_can_send_callback(can_send_callback _callback) = 0;
    // Asks to be told once, by the can-send callback, when the socket takes
    // data again; while such a wait is pending, a further call does nothing.
    // A failed wait throws boost::system::system_error on the loop.
    virtual void notify_that_send_is_possible() = 0;
    // Writes as much of the message as the socket takes now, without waiting,
    // and returns how many bytes it took: 0 when it would block. Any other
    // failure throws boost::system::system_error.
    virtual std::size_t send_some(message _message) = 0;
};

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
