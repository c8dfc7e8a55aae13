/*
 * Wraps a connected TCP socket: received bytes go to a callback as they arrive, and sending never
 * waits. The buffer, the callbacks and the state flags live in shared_data, which each pending
 * handler also holds, so they outlast the socket object if need be. Handlers test m_socket_alive
 * before they touch anything else. A sender that gets less accepted than it offered asks for one
 * can-send notification and then tries again.
 */
#include "core/impl/tcp/socket_impl.h"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/exception.h"
#include "core/source_location.h"
#include "ip_endpoint.h"
#include "receive_then_rearm.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

constexpr std::size_t socket_impl::buffer_size;

socket::ptr socket_impl::connect(boost::asio::io_context& _io_context, const component_logger& _logger,
                                 boost::string_view _address, unsigned short _port)
{
    const endpoint peer(detail::parse_address(_address), _port);
    boost::asio::ip::tcp::socket tcp_socket(_io_context);
    // Synchronous: a failure throws and the local socket closes itself, so no half-connected
    // socket_impl is ever built.
    tcp_socket.connect(peer);
    return std::make_unique<socket_impl>(std::move(tcp_socket), _logger);
}

socket_impl::socket_impl(boost::asio::ip::tcp::socket _socket, const component_logger& _logger)
    : m_socket(std::move(_socket))
    , m_logger(_logger)
    , m_data(std::make_shared<shared_data>())
{
    // Makes write_some report would_block when the send buffer is full, which send_some relies on.
    m_socket.non_blocking(true);
}

socket_impl::~socket_impl()
{
    m_data->m_socket_alive = false;
    m_data.reset();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void socket_impl::set_close_callback(close_callback _callback)
{
    // An empty function removes the callback. The shared pointer lets a handler keep the callback
    // it is running even if that call replaces it.
    m_data->m_close_callback = _callback ? std::make_shared<const close_callback>(std::move(_callback)) : nullptr;
}

void socket_impl::set_receive_callback(receive_callback _callback)
{
    CORE_CHECK(_callback);
    auto receive_callback = std::make_shared<const socket::receive_callback>(std::move(_callback));
    // Only the first callback starts reading; later ones just replace it. The handler runs from
    // the loop, so storing the callback after the start is early enough.
    if (!m_data->m_receive_callback) {
        start_receive();
    }
    m_data->m_receive_callback = std::move(receive_callback);
}

socket::endpoint socket_impl::get_remote_endpoint() const
{
    return m_socket.remote_endpoint();
}

void socket_impl::set_can_send_callback(can_send_callback _callback)
{
    m_data->m_can_send_callback = _callback ? std::make_shared<const can_send_callback>(std::move(_callback)) : nullptr;
}

void socket_impl::notify_that_send_is_possible()
{
    // Calls made while a wait is pending merge into it, giving one notification.
    if (m_data->m_waiting_in_progress) {
        return;
    }
    std::shared_ptr<shared_data> data = m_data;
    m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write, [data](const boost::system::error_code& _error) {
        if (!data->m_socket_alive) {
            return;
        }
        // Cleared before the callback runs, so that the callback can request the next wait itself.
        data->m_waiting_in_progress = false;
        if (_error) {
            throw boost::system::system_error(_error, "tcp::socket_impl: waiting until sending is possible");
        }
        const std::shared_ptr<const can_send_callback> can_send = data->m_can_send_callback;
        if (can_send) {
            (*can_send)();
        }
    });
    // Set only once the wait has started: if async_wait throws, the flag stays false and a later
    // call can try again.
    m_data->m_waiting_in_progress = true;
}

// May take only part of the message: if 400 of 1000 bytes fit, it returns 400 and the caller must
// keep the other 600. A full send buffer gives 0, other errors throw.
std::size_t socket_impl::send_some(message _message)
{
    boost::system::error_code error;
    const std::size_t sent = m_socket.write_some(boost::asio::buffer(_message.data(), _message.size()), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
        return 0;
    }
    if (error) {
        throw boost::system::system_error(error, "tcp::socket_impl::send_some");
    }
    return sent;
}

void socket_impl::start_receive()
{
    std::shared_ptr<shared_data> data = m_data;
    m_socket.async_read_some(
        boost::asio::buffer(data->m_buffer),
        [data, this](const boost::system::error_code& _error, std::size_t _size) {
            if (!data->m_socket_alive) {
                return;
            }
            // The peer has finished sending, so no further read is started. The callback may
            // destroy this socket, hence the return without touching a member.
            if (_error == boost::asio::error::eof) {
                const std::shared_ptr<const close_callback> on_close = data->m_close_callback;
                if (on_close) {
                    (*on_close)();
                }
                return;
            }
            if (_error == boost::asio::error::operation_aborted) {
                return;
            }
            if (_error) {
                m_logger.log_error(_error, CORE_LOCATION);
                return;
            }
            // Kept until the call returns, even if the callback replaces itself.
            const std::shared_ptr<const receive_callback> on_receive = data->m_receive_callback;
            // The view points into m_buffer, which the next read overwrites: a callback must copy
            // what it wants to keep.
            receive_then_rearm(
                data->m_socket_alive, m_logger,
                [&]() { (*on_receive)(boost::string_view(data->m_buffer.data(), _size)); },
                [this]() { start_receive(); });
        });
}

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
