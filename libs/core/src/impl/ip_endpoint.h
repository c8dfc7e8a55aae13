#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/utility/string_view.hpp>

#include "core/ip_protocol.h"

namespace orvix {
namespace libs {
namespace core {
namespace detail {

// The port number of an int; outside 0 to 65535 it throws
// boost::system::system_error (invalid argument) rather than connect or bind
// to another port.
unsigned short to_port(int _port);

// A numeric IPv4 or IPv6 address; any other text throws
// boost::system::system_error.
boost::asio::ip::address parse_address(boost::string_view _address);

// The wildcard address of the protocol: IPv4 for v4, IPv6 for any other value.
boost::asio::ip::address wildcard_address(ip_protocol _protocol);

}  // namespace detail
}  // namespace core
}  // namespace libs
}  // namespace orvix
