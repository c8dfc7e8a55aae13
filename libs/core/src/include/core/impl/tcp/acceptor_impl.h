#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/utility/string_view.hpp>

#include "core/ip_protocol.h"
#include "core/logger.h"
#include "core/tcp/acceptor.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

// A Boost.Asio acceptor listening from construction, with the reuse-address
// option and the system's largest backlog. Failures to parse the address or
// to listen throw boost::system::system_error.
class acceptor_impl : public acceptor
{
public:
    acceptor_impl(boost::asio::io_context& _io_context, const component_logger& _logger, boost::string_view _address,
                  unsigned short _port);
    // The wildcard address: IPv4 for v4, IPv6 for any other value.
    acceptor_impl(boost::asio::io_context& _io_context, const component_logger& _logger, ip_protocol _protocol,
                  unsigned short _port);
    acceptor_impl(boost::asio::io_context& _io_context, const component_logger& _logger,
                  const socket::endpoint& _endpoint);
    ~acceptor_impl() override;

    void set_callback(callback _callback) override;
    socket::endpoint get_local_endpoint() const override;

private:
    void start_accept();

    boost::asio::io_context& m_io_context;
    const component_logger& m_logger;
    boost::asio::ip::tcp::acceptor m_acceptor;
    // Held through its own pointer so that a callback that replaces itself,
    // or destroys the acceptor, keeps running to its end.
    std::shared_ptr<const callback> m_callback;
    std::shared_ptr<bool> m_acceptor_alive;
};

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
