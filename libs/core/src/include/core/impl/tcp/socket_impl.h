#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/utility/string_view.hpp>

#include "core/logger.h"
#include "core/tcp/socket.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

// A Boost.Asio TCP socket in non-blocking mode, receiving into one buffer
// that every read reuses.
class socket_impl : public socket
{
public:
    static constexpr std::size_t buffer_size = 65536;

    // Connects to the numeric address and the port, blocking the caller until
    // connected; an invalid address or a failed connect throws
    // boost::system::system_error.
    static socket::ptr connect(boost::asio::io_context& _io_context, const component_logger& _logger,
                               boost::string_view _address, unsigned short _port);

    // Wraps a connected socket.
    socket_impl(boost::asio::ip::tcp::socket _socket, const component_logger& _logger);
    ~socket_impl() override;

    void set_close_callback(close_callback _callback) override;
    void set_receive_callback(receive_callback _callback) override;
    endpoint get_remote_endpoint() const override;
    void set_can_send_callback(can_send_callback _callback) override;
    void notify_that_send_is_possible() override;
    std::size_t send_some(message _message) override;

private:
    // What the pending operations share with the socket. Callbacks are held
    // through their own pointers so that one that replaces itself, or
    // destroys the socket, keeps running to its end.
    struct shared_data
    {
        std::vector<char> m_buffer = std::vector<char>(buffer_size);
        bool m_socket_alive = true;
        bool m_waiting_in_progress = false;
        std::shared_ptr<const receive_callback> m_receive_callback;
        std::shared_ptr<const close_callback> m_close_callback;
        std::shared_ptr<const can_send_callback> m_can_send_callback;
    };

    void start_receive();

    boost::asio::ip::tcp::socket m_socket;
    const component_logger& m_logger;
    std::shared_ptr<shared_data> m_data;
};

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
