/*
 * Creates TCP sockets and acceptors that share one io_context and logger, and gives the caller
 * ownership of them. Ports arrive as int and pass through detail::to_port before use.
 */
#include "core/impl/tcp/manager_impl.h"

#include "core/impl/tcp/acceptor_impl.h"
#include "core/impl/tcp/socket_impl.h"
#include "ip_endpoint.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

manager_impl::manager_impl(boost::asio::io_context& _io_context, const component_logger& _logger)
    : m_io_context(_io_context)
    , m_logger(_logger)
{
}

// Blocks the calling thread until the connection is made or fails.
socket::ptr manager_impl::connect(boost::string_view _address, int _port)
{
    return socket_impl::connect(m_io_context, m_logger, _address, detail::to_port(_port));
}

// The acceptor is already listening on return, but accepts nothing until its callback is set.
acceptor::ptr manager_impl::listen(ip_protocol _protocol, int _port)
{
    return std::make_unique<acceptor_impl>(m_io_context, m_logger, _protocol, detail::to_port(_port));
}

acceptor::ptr manager_impl::listen(boost::string_view _address, int _port)
{
    return std::make_unique<acceptor_impl>(m_io_context, m_logger, _address, detail::to_port(_port));
}

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
