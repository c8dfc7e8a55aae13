#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/ip_protocol.h"
#include "core/logger.h"
#include "core/udp/socket.h"

namespace orvix {
namespace libs {
namespace core {
namespace udp {

// A Boost.Asio UDP socket, bound from construction, that reads each datagram
// with recvmsg to learn from IP_PKTINFO the local address it was sent to.
//
// On an IPv6 socket the sender is reported as the system gives it (IPv4
// senders of a dual-stack socket as IPv4-mapped IPv6 addresses, which send_to
// reaches); the local address is known for IPv4 traffic only, and IPv6
// datagrams report 0.0.0.0.
class socket_impl : public socket
{
public:
    static constexpr std::size_t buffer_size = 65536;

    // Bound to the wildcard address of the protocol: IPv4 for v4, IPv6 for
    // any other value.
    socket_impl(boost::asio::io_context& _io_context, const component_logger& _logger, ip_protocol _protocol,
                int _port);
    // Bound to the numeric address.
    socket_impl(boost::asio::io_context& _io_context, const component_logger& _logger, const std::string& _address,
                int _port);
    // An invalid address or port, or a failed open or bind, throws
    // boost::system::system_error.
    socket_impl(boost::asio::io_context& _io_context, const component_logger& _logger, const endpoint& _endpoint);
    ~socket_impl() override;

    void set_receive_callback(callback _callback) override;
    void send_to(const endpoint& _destination, const message& _data) override;
    void send_to(const boost::string_view& _address, int _port, const message& _data) override;
    endpoint make_endpoint(const boost::string_view& _address, int _port) const override;
    endpoint get_local_endpoint() const override;

private:
    // What the pending wait shares with the socket.
    struct shared_data
    {
        std::vector<char> m_buffer = std::vector<char>(buffer_size);
        bool m_socket_alive = true;
    };

    void start_receive();
    // Reads one datagram, if one is waiting, and hands it to the callback.
    void read_datagram(shared_data& _data);

    boost::asio::ip::udp::socket m_socket;
    const component_logger& m_logger;
    // Held through its own pointer so that a callback that replaces itself,
    // or destroys the socket, keeps running to its end.
    std::shared_ptr<const callback> m_callback;
    std::shared_ptr<shared_data> m_data;
};

}  // namespace udp
}  // namespace core
}  // namespace libs
}  // namespace orvix
