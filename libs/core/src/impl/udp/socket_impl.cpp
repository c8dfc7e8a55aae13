/*
 * Receives UDP datagrams and passes each to a callback with its sender and the local address it
 * reached; sending is synchronous. Waiting and reading are separate steps: Asio reports that the
 * socket is readable, then recvmsg fetches one datagram along with the control data that holds the
 * local address. The address and protocol constructors delegate to the endpoint one, which binds
 * at once, while receiving starts with the first callback. Pending handlers share shared_data,
 * whose flag tells them whether the socket object still exists.
 */
#include "core/impl/udp/socket_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "core/exception.h"
#include "core/source_location.h"
#include "ip_endpoint.h"
#include "receive_then_rearm.h"

namespace orvix {
namespace libs {
namespace core {
namespace udp {

namespace {

// The sender as recvmsg gave it.
union sender_address
{
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Converts the kernel's address to an Asio endpoint, or gives a default endpoint if the family is
// neither IPv4 nor IPv6 or the size is too short for it. IPv4 fields arrive in network order: the
// bytes 127, 0, 0, 1 become 0x7F000001 through ntohl, which is 127.0.0.1.
endpoint to_endpoint(const sender_address& _sender, socklen_t _size)
{
    if (_size >= sizeof(sockaddr_in) && _sender.v4.sin_family == AF_INET) {
        return endpoint(boost::asio::ip::address_v4(ntohl(_sender.v4.sin_addr.s_addr)), ntohs(_sender.v4.sin_port));
    }
    if (_size >= sizeof(sockaddr_in6) && _sender.v6.sin6_family == AF_INET6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), _sender.v6.sin6_addr.s6_addr, bytes.size());
        // The address bytes stay in network order, as Asio expects. The scope id is kept because a
        // link-local sender cannot be answered without its interface.
        return endpoint(boost::asio::ip::address_v6(bytes, _sender.v6.sin6_scope_id), ntohs(_sender.v6.sin6_port));
    }
    return endpoint();
}

// The local address of the first IP_PKTINFO control message; 0.0.0.0
// without one.
boost::asio::ip::address_v4 local_address(msghdr& _header)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&_header); control != nullptr; control = CMSG_NXTHDR(&_header, control)) {
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied rather than cast, since CMSG_DATA is not guaranteed to be aligned for
            // in_pktinfo.
            std::memcpy(&info, CMSG_DATA(control), sizeof(info));
            // ipi_spec_dst is the local address; ipi_addr would be the destination in the packet's
            // header, which for multicast is the group.
            return boost::asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
        }
    }
    return boost::asio::ip::address_v4::any();
}

}  // namespace

constexpr std::size_t socket_impl::buffer_size;

socket_impl::socket_impl(boost::asio::io_context& _io_context, const component_logger& _logger, ip_protocol _protocol,
                         int _port)
    : socket_impl(_io_context, _logger, endpoint(detail::wildcard_address(_protocol), detail::to_port(_port)))
{
}

socket_impl::socket_impl(boost::asio::io_context& _io_context, const component_logger& _logger,
                         const std::string& _address, int _port)
    : socket_impl(_io_context, _logger, endpoint(detail::parse_address(_address), detail::to_port(_port)))
{
}

socket_impl::socket_impl(boost::asio::io_context& _io_context, const component_logger& _logger,
                         const endpoint& _endpoint)
    : m_socket(_io_context, _endpoint.protocol())
    , m_logger(_logger)
{
    m_socket.bind(_endpoint);
    m_data = std::make_shared<shared_data>();
    // Without it every datagram reports 0.0.0.0 as its local address, so
    // the result is not examined.
    const int enable = 1;
    ::setsockopt(m_socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &enable, sizeof(enable));
}

// The flag must be cleared before the reference is dropped: a queued handler keeps the data alive
// and reads the flag there.
socket_impl::~socket_impl()
{
    m_data->m_socket_alive = false;
    m_data.reset();
    m_callback.reset();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void socket_impl::set_receive_callback(callback _callback)
{
    CORE_CHECK(_callback);
    auto on_receive = std::make_shared<const callback>(std::move(_callback));
    // Only the first callback starts the wait. Its handler runs from the loop, so it finds
    // m_callback stored by then.
    if (!m_callback) {
        start_receive();
    }
    m_callback = std::move(on_receive);
}

void socket_impl::send_to(const endpoint& _destination, const message& _data)
{
    // A failure throws boost::system::system_error.
    m_socket.send_to(boost::asio::buffer(_data.data(), _data.size()), _destination);
}

void socket_impl::send_to(const boost::string_view& _address, int _port, const message& _data)
{
    send_to(make_endpoint(_address, _port), _data);
}

endpoint socket_impl::make_endpoint(const boost::string_view& _address, int _port) const
{
    return endpoint(detail::parse_address(_address), detail::to_port(_port));
}

endpoint socket_impl::get_local_endpoint() const
{
    return m_socket.local_endpoint();
}

void socket_impl::start_receive()
{
    std::shared_ptr<shared_data> data = m_data;
    // Waits for readiness only, because Asio's own receive calls do not return control messages.
    m_socket.async_wait(boost::asio::ip::udp::socket::wait_read, [data, this](const boost::system::error_code& _error) {
        // The flag comes first: once it is false, the logger and the socket may no longer be
        // touched.
        if (!data->m_socket_alive || _error == boost::asio::error::operation_aborted) {
            return;
        }
        if (_error) {
            m_logger.log_error(_error, CORE_LOCATION);
            return;
        }
        // One datagram is read per wait; others still queued leave the socket readable for the
        // next one.
        receive_then_rearm(
            data->m_socket_alive, m_logger, [&]() { read_datagram(*data); }, [this]() { start_receive(); });
    });
}

void socket_impl::read_datagram(shared_data& _data)
{
    sender_address sender;
    std::memset(&sender, 0, sizeof(sender));
    iovec data_vector;
    data_vector.iov_base = _data.m_buffer.data();
    data_vector.iov_len = _data.m_buffer.size();
    // Room for exactly one in_pktinfo message. The alignment is needed because the kernel's data
    // is read through cmsghdr pointers into this array.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control;

    msghdr header;
    std::memset(&header, 0, sizeof(header));
    header.msg_name = &sender;
    // In and out: recvmsg replaces the capacity with the size it wrote, which to_endpoint checks
    // later.
    header.msg_namelen = sizeof(sender);
    header.msg_iov = &data_vector;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();

    // Readiness may be gone by now (a datagram dropped for its checksum, for
    // example): the read must not block the loop.
    const ssize_t size = ::recvmsg(m_socket.native_handle(), &header, MSG_DONTWAIT);
    // Zero is not an error here: an empty datagram is valid and reaches the callback as an empty
    // view.
    if (size < 0) {
        return;
    }
    const endpoint from = to_endpoint(sender, header.msg_namelen);
    const boost::asio::ip::address_v4 to = local_address(header);
    // Kept until the call returns, even if the callback replaces itself.
    const std::shared_ptr<const callback> on_receive = m_callback;
    (*on_receive)(from, to, boost::string_view(_data.m_buffer.data(), static_cast<std::size_t>(size)));
}

}  // namespace udp
}  // namespace core
}  // namespace libs
}  // namespace orvix
