#pragma once

#include <functional>
#include <memory>

#include <boost/core/noncopyable.hpp>

#include "core/tcp/socket.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

// A listening TCP socket on an events loop that hands each accepted
// connection to its callback. It belongs to the loop's thread: use and
// destroy it there only.
class acceptor : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<acceptor>;
    using callback = std::function<void(socket::ptr)>;

    // Stops listening; an accept under way calls nothing.
    virtual ~acceptor() = default;

    // The first callback starts accepting; a later one replaces it for the
    // connections that follow. The next accept starts after the callback
    // returns, also when it throws, while the acceptor lives, so the callback
    // may destroy the acceptor. An accept error is logged and ends accepting.
    // An empty callback throws check_failed_exception.
    virtual void set_callback(callback _callback) = 0;

    // The address and port listened on (the port the system chose for 0).
    virtual socket::endpoint get_local_endpoint() const = 0;
};

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
