#pragma once

#include <string>

#include <boost/asio/io_context.hpp>

#include "core/logger.h"
#include "core/zmq/manager.h"

namespace orvix {
namespace libs {
namespace core {
namespace zmq {

// The ZeroMQ manager of one events loop: its sockets use the loop's I/O
// context and logger.
class manager_impl : public manager
{
public:
    manager_impl(boost::asio::io_context& _io_context, const component_logger& _logger);

    socket::ptr connect(socket::type _type, std::string _address) override;
    socket::ptr bind(socket::type _type, std::string _address) override;

private:
    boost::asio::io_context& m_io_context;
    const component_logger& m_logger;
};

}  // namespace zmq
}  // namespace core
}  // namespace libs
}  // namespace orvix
