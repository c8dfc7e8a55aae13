#pragma once

#include <string>

#include <boost/core/noncopyable.hpp>

#include "core/zmq/socket.h"

namespace orvix {
namespace libs {
namespace core {
namespace zmq {

// Opens the ZeroMQ sockets of one events loop. Endpoints are ZeroMQ texts
// ("tcp://127.0.0.1:5555", "tcp://127.0.0.1:*", "inproc://name"), passed on
// unchanged; one that ZeroMQ rejects throws orvix::libs::core::exception with
// "zmq::socket_impl::connect to " (or "bind to ") the endpoint, ": " and
// libzmq's text.
class manager : private boost::noncopyable
{
public:
    virtual ~manager() = default;

    virtual socket::ptr connect(socket::type _type, std::string _address) = 0;
    virtual socket::ptr bind(socket::type _type, std::string _address) = 0;
};

}  // namespace zmq
}  // namespace core
}  // namespace libs
}  // namespace orvix
