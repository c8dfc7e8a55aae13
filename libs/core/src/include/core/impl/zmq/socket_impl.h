#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/logger.h"
#include "core/zmq/socket.h"
#include "zmq_asio/socket.h"

namespace orvix {
namespace libs {
namespace core {
namespace zmq {

// The ZeroMQ socket kind (ZMQ_PUSH, ...) of a socket type; -1 for any other
// value.
int enum_to_constant(socket::type _type);

// A socket of our ZeroMQ-on-Asio library on the loop's I/O context.
class socket_impl : public socket
{
public:
    // Open a socket of the type and connect it to, or bind it to, the
    // endpoint; a rejected endpoint throws orvix::libs::core::exception.
    static socket::ptr connect(socket::type _type, boost::asio::io_context& _io_context,
                               const component_logger& _logger, const std::string& _address);
    static socket::ptr bind(socket::type _type, boost::asio::io_context& _io_context,
                            const component_logger& _logger, const std::string& _address);

    socket_impl(zmq_asio::socket _socket, const component_logger& _logger);
    ~socket_impl() override;

    void set_receive_callback(callback _callback) override;
    void send(message _message) override;
    void send(message _message, flags _flags) override;
    bool try_send(message _message) override;
    bool try_send(message _message, flags _flags) override;
    message receive_more() override;
    std::string get_last_endpoint() const override;

private:
    // What the pending receive shares with the socket.
    struct shared_data
    {
        bool m_socket_alive = true;
        // Held through its own pointer so that a callback that replaces it,
        // or destroys the socket, keeps running to its end.
        std::shared_ptr<const callback> m_receive_callback;
    };

    static socket::ptr open(socket::type _type, boost::asio::io_context& _io_context, const component_logger& _logger,
                            const std::string& _address, bool _bind);
    void start_receive();

    zmq_asio::socket m_socket;
    const component_logger& m_logger;
    std::shared_ptr<shared_data> m_data;
};

}  // namespace zmq
}  // namespace core
}  // namespace libs
}  // namespace orvix
