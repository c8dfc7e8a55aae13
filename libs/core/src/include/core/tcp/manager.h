#pragma once

#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

#include "core/ip_protocol.h"
#include "core/tcp/acceptor.h"
#include "core/tcp/socket.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

// Makes the TCP connections and listeners of one events loop. Addresses are
// numeric IPv4 or IPv6 texts (no name resolution); ports run from 0 to 65535.
// An invalid address or port, a failed connect and a failed listen throw
// boost::system::system_error.
class manager : private boost::noncopyable
{
public:
    virtual ~manager() = default;

    // Connects, blocking the caller until connected.
    virtual socket::ptr connect(boost::string_view _address, int _port) = 0;
    // Listens on the wildcard address of the protocol (port 0: any free port).
    virtual acceptor::ptr listen(ip_protocol _protocol, int _port) = 0;
    // Listens on the given address only.
    virtual acceptor::ptr listen(boost::string_view _address, int _port) = 0;
};

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
