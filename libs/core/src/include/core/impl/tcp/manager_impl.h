#pragma once

#include <boost/asio/io_context.hpp>

#include "core/logger.h"
#include "core/tcp/manager.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

// The TCP manager of one events loop: its sockets and acceptors use the
// loop's I/O context and logger.
class manager_impl : public manager
{
public:
    manager_impl(boost::asio::io_context& _io_context, const component_logger& _logger);

    socket::ptr connect(boost::string_view _address, int _port) override;
    acceptor::ptr listen(ip_protocol _protocol, int _port) override;
    acceptor::ptr listen(boost::string_view _address, int _port) override;

private:
    boost::asio::io_context& m_io_context;
    const component_logger& m_logger;
};

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
