#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "zmq_asio/message.h"

namespace orvix {
namespace libs {
namespace core {
namespace zmq {

// One ZeroMQ frame, sent by value and received by reference.
using message = zmq_asio::message;

// Flags of a send: sndmore announces further parts of the same message (the
// value of ZeroMQ's own flag).
enum class flags : int
{
    none = 0,
    sndmore = 2,
};

// A ZeroMQ socket on an events loop, connected or bound by the loop's manager.
// It belongs to the loop's thread: use and destroy it there only.
class socket : private boost::noncopyable
{
public:
    enum class type : int
    {
        push = 0,
        pull = 1,
        pub = 2,
        req = 3,
        rep = 4,
    };

    using ptr = std::unique_ptr<socket>;
    // Called on the loop's thread with each received frame (the first frame
    // of a multi-part message; read the others with receive_more).
    using callback = std::function<void(message&)>;

    // Stops receiving; a receive still under way calls nothing.
    virtual ~socket() = default;

    // The first callback starts receiving; a later one replaces it for the
    // frames that follow (also when set from inside a callback). The next
    // receive is started after the callback returns, also when it throws,
    // and only while the socket lives, so a callback may destroy its socket.
    // A receive error ends receiving silently. An empty callback throws
    // check_failed_exception.
    virtual void set_receive_callback(callback _callback) = 0;

    // Blocking sends; a failure throws boost::system::system_error with
    // libzmq's text.
    virtual void send(message _message) = 0;
    virtual void send(message _message, flags _flags) = 0;

    // Non-blocking sends: false when the frame cannot be queued now (no peer,
    // high-water mark reached), and nothing is sent; any other failure throws
    // boost::system::system_error.
    virtual bool try_send(message _message) = 0;
    virtual bool try_send(message _message, flags _flags) = 0;

    // Blocking receive of the next frame; meant for the remaining frames of a
    // multi-part message, from the receive callback. A failure throws
    // boost::system::system_error.
    virtual message receive_more() = 0;

    // The endpoint of the last connect or bind with a wildcard port resolved
    // ("tcp://127.0.0.1:41234"). A failure throws boost::system::system_error.
    virtual std::string get_last_endpoint() const = 0;
};

}  // namespace zmq
}  // namespace core
}  // namespace libs
}  // namespace orvix
