#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/utility/string_view.hpp>

namespace orvix {
namespace libs {
namespace core {
namespace udp {

using endpoint = boost::asio::ip::udp::endpoint;
// Bytes of one datagram, referred to and not copied.
using message = boost::string_view;

// A bound UDP socket on an events loop, made by the loop's create_udp_socket.
// It belongs to the loop's thread: use and destroy it there only.
class socket : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<socket>;
    // The sender, the local IPv4 address the datagram was sent to (0.0.0.0
    // when the system did not say) and the datagram's bytes, valid only
    // during the call.
    using callback = std::function<void(const endpoint& _sender, const boost::asio::ip::address_v4& _local_address,
                                        const boost::string_view& _data)>;

    // Closes the socket; a wait under way calls nothing.
    virtual ~socket() = default;

    // The first callback starts receiving; a later one replaces it for the
    // datagrams that follow. The next wait starts after the callback returns,
    // also when it throws, while the socket lives, so the callback may
    // destroy the socket. A wait error is logged and ends receiving. An empty
    // callback throws check_failed_exception.
    virtual void set_receive_callback(callback _callback) = 0;

    // Sends one datagram, blocking until the system takes it; a failure
    // throws boost::system::system_error.
    virtual void send_to(const endpoint& _destination, const message& _data) = 0;
    // The same to a numeric address and a port; an invalid address or port
    // throws boost::system::system_error before anything is sent.
    virtual void send_to(const boost::string_view& _address, int _port, const message& _data) = 0;
    // The endpoint of a numeric address and a port (0 to 65535); anything
    // else throws boost::system::system_error.
    virtual endpoint make_endpoint(const boost::string_view& _address, int _port) const = 0;

    // The address and port bound (the port the system chose for 0).
    virtual endpoint get_local_endpoint() const = 0;
};

}  // namespace udp
}  // namespace core
}  // namespace libs
}  // namespace orvix
