/*
 * Listens on a TCP endpoint and hands each accepted connection to a callback as a new socket_impl.
 * The address and protocol constructors delegate to the endpoint one, which binds and listens at
 * once, but accepting starts only with the first set_callback. From then on a single accept is
 * pending, and its handler starts the next one once the callback has finished. The handler shares
 * m_acceptor_alive with the object, so it can tell whether the acceptor still exists.
 */
#include "core/impl/tcp/acceptor_impl.h"

#include <utility>

#include <boost/asio/error.hpp>

#include "core/exception.h"
#include "core/impl/tcp/socket_impl.h"
#include "core/source_location.h"
#include "ip_endpoint.h"

namespace orvix {
namespace libs {
namespace core {
namespace tcp {

acceptor_impl::acceptor_impl(boost::asio::io_context& _io_context, const component_logger& _logger,
                             boost::string_view _address, unsigned short _port)
    : acceptor_impl(_io_context, _logger, socket::endpoint(detail::parse_address(_address), _port))
{
}

acceptor_impl::acceptor_impl(boost::asio::io_context& _io_context, const component_logger& _logger,
                             ip_protocol _protocol, unsigned short _port)
    : acceptor_impl(_io_context, _logger, socket::endpoint(detail::wildcard_address(_protocol), _port))
{
}

acceptor_impl::acceptor_impl(boost::asio::io_context& _io_context, const component_logger& _logger,
                             const socket::endpoint& _endpoint)
    : m_io_context(_io_context)
    , m_logger(_logger)
    , m_acceptor(_io_context)
{
    m_acceptor.open(_endpoint.protocol());
    // Has an effect only if set before bind: it lets a restarted process take a port whose old
    // connections are still in TIME_WAIT.
    m_acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    m_acceptor.bind(_endpoint);
    m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
    m_acceptor_alive = std::make_shared<bool>(true);
}

// A handler still queued holds its own reference to the flag, so it can read false after the
// object's memory is gone.
acceptor_impl::~acceptor_impl()
{
    *m_acceptor_alive = false;
    m_acceptor_alive.reset();
    m_callback.reset();
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

void acceptor_impl::set_callback(callback _callback)
{
    CORE_CHECK(_callback);
    auto on_accept = std::make_shared<const callback>(std::move(_callback));
    if (!m_callback) {
        // The handler runs from the loop, not inside async_accept, so m_callback may be stored
        // afterwards. If starting throws, m_callback stays empty and a later call tries again.
        start_accept();
    }
    m_callback = std::move(on_accept);
}

socket::endpoint acceptor_impl::get_local_endpoint() const
{
    return m_acceptor.local_endpoint();
}

void acceptor_impl::start_accept()
{
    std::shared_ptr<bool> alive = m_acceptor_alive;
    m_acceptor.async_accept([alive, this](const boost::system::error_code& _error,
                                          boost::asio::ip::tcp::socket _peer) {
        // Tested before anything else, because m_logger and m_callback belong to the acceptor.
        if (!*alive) {
            return;
        }
        if (_error == boost::asio::error::operation_aborted) {
            return;
        }
        if (_error) {
            m_logger.log_error(_error, CORE_LOCATION);
            return;
        }
        // Kept until the call returns, even if the callback replaces itself
        // or destroys the acceptor.
        const std::shared_ptr<const callback> on_accept = m_callback;
        try {
            (*on_accept)(std::make_unique<socket_impl>(std::move(_peer), m_logger));
        } catch (...) {
            // The exception goes on to the loop; accepting goes on.
            try {
                if (*alive) {
                    start_accept();
                }
            } catch (...) {
                // Logged here so that a failed restart cannot replace the callback's exception,
                // which the throw below passes on.
                m_logger.log_exception(CORE_LOCATION);
            }
            throw;
        }
        if (*alive) {
            start_accept();
        }
    });
}

}  // namespace tcp
}  // namespace core
}  // namespace libs
}  // namespace orvix
