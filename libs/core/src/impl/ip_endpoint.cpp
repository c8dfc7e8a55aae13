/*
 * Turns ports, address texts and protocols into the values Boost.Asio endpoints are built from,
 * throwing boost::system::system_error for a port or text that does not fit.
 */
#include "ip_endpoint.h"

#include <limits>
#include <string>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace orvix {
namespace libs {
namespace core {
namespace detail {

unsigned short to_port(int _port)
{
    // Checked before the cast, which would wrap silently: 65536 would become 0, and -1 would
    // become 65535. Port 0 itself passes.
    if (_port < 0 || _port > std::numeric_limits<unsigned short>::max()) {
        throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                                          "port " + std::to_string(_port) + " is out of range");
    }
    return static_cast<unsigned short>(_port);
}

boost::asio::ip::address parse_address(boost::string_view _address)
{
    // Throws boost::system::system_error for a text that is not an address.
    return boost::asio::ip::make_address(std::string(_address.data(), _address.size()));
}

boost::asio::ip::address wildcard_address(ip_protocol _protocol)
{
    if (_protocol == ip_protocol::v4) {
        return boost::asio::ip::address_v4::any();
    }
    return boost::asio::ip::address_v6::any();
}

}  // namespace detail
}  // namespace core
}  // namespace libs
}  // namespace orvix
