/*
 * Runs handlers on one Boost.Asio io_context and is the factory for what works on it: timers,
 * sockets, message streams, HTTP clients and Redis contexts. The timers, TCP and ZeroMQ managers
 * are made with the loop, the rest on request. Handlers are executed by whichever thread is inside
 * run, until the work runs out or stop is called. After a stop, run does not revive the loop, yet
 * the destructor restarts the context once more to drain what is still queued.
 */
#include "core/impl/events_loop_impl.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/impl/signals_handle_impl.h"
#include "core/impl/tcp/manager_impl.h"
#include "core/impl/timers_manager_impl.h"
#include "core/impl/udp/socket_impl.h"
#include "core/impl/zmq/manager_impl.h"
#include "core/zmq/message_stream_zmq.h"
#include "core/zmq/message_stream_zmq_raw.h"
#include "http/client_impl.h"
#include "redis/context_impl.h"

namespace orvix {
namespace libs {
namespace core {

// The addition in drain takes the limit by reference, so before C++17 the constant needs this
// definition to link.
constexpr std::chrono::seconds events_loop_impl::drain_time_limit;

// The managers are given the io_context and the logger, so both members must be initialised before
// them. The timers manager also receives this loop while it is still under construction.
events_loop_impl::events_loop_impl(core& _core, const component_logger& _logger)
    : m_core(_core)
    , m_logger(_logger)
    , m_timers(std::make_unique<timers_manager_impl>(*this, m_logger))
    , m_tcp(std::make_unique<tcp::manager_impl>(m_io_context, m_logger))
    , m_zmq(std::make_unique<zmq::manager_impl>(m_io_context, m_logger))
{
}

events_loop_impl::~events_loop_impl()
{
    // Drained in the destructor's body, while the timers and managers still exist for the handlers
    // that use them.
    drain();
}

void events_loop_impl::drain() noexcept
{
    // Fixed once for the whole drain: handlers that throw again and again do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + drain_time_limit;
    try {
        // A stopped io_context would return from run_until without running a single handler, so
        // its stopped state is cleared first.
        m_io_context.restart();
    } catch (...) {
        return;
    }
    // A handler that throws here must not end the process: it is logged as
    // run_catch_exceptions does, and the rest still runs until the deadline.
    for (;;) {
        try {
            // Returns when the work has run out or the deadline has passed. A handler already
            // running is not interrupted, so one slow handler can carry the drain past the limit.
            m_io_context.run_until(deadline);
            return;
        } catch (...) {
            // Logging may throw as well, and an exception leaving this noexcept function would end
            // the process.
            try {
                m_logger.log_exception(CORE_LOCATION);
            } catch (...) {
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
    }
}

void events_loop_impl::run()
{
    // A loop that merely ran out of work runs again; one that was stopped
    // stays stopped, and run returns at once.
    if (!m_stop_requested && m_io_context.stopped()) {
        m_io_context.restart();
    }
    m_io_context.run();
}

void events_loop_impl::run_catch_exceptions(source_location _location)
{
    // Enters run again for as long as execute returns false, so an exception ends one round and
    // not the service. After a stop the next run returns at once, which ends this loop too.
    while (!m_logger.execute(_location, [this]() { run(); })) {
    }
}

void events_loop_impl::stop()
{
    // The flag goes first: with the context stopped before it, a run starting in between would
    // take the loop for one out of work and restart it, undoing the stop.
    m_stop_requested = true;
    m_io_context.stop();
}

bool events_loop_impl::is_stopped() const
{
    // Also true for a loop that merely ran out of work: the io_context does not tell the two
    // apart, only m_stop_requested does.
    return m_io_context.stopped();
}

events_loop::signals_handle::ptr events_loop_impl::stop_on_signals()
{
    return std::make_unique<signals_handle_impl>(m_core, *this);
}

timers_manager& events_loop_impl::get_timers()
{
    return *m_timers;
}

timer::ptr events_loop_impl::create_timer(timer::time_point _time_point, const std::string& _name,
                                          timer::callback _callback, source_location _loc)
{
    return m_timers->create_timer(_time_point, _name, std::move(_callback), _loc);
}

periodic_timer::ptr events_loop_impl::create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                                                            timer::callback _callback, source_location _loc)
{
    return m_timers->create_periodic_timer(_period, _name, std::move(_callback), _loc);
}

periodic_timer::ptr events_loop_impl::create_periodic_timer(std::chrono::nanoseconds _period,
                                                            periodic_timer::execute_now _tag, const std::string& _name,
                                                            timer::callback _callback, source_location _loc)
{
    return m_timers->create_periodic_timer(_period, _tag, _name, std::move(_callback), _loc);
}

message_stream::ptr events_loop_impl::create_zmq_message_stream(const std::string& _address)
{
    return std::make_unique<message_stream_zmq>(m_io_context, m_logger, _address);
}

message_stream::ptr events_loop_impl::create_zmq_raw_message_stream(const std::string& _address)
{
    return std::make_unique<message_stream_zmq_raw>(m_io_context, m_logger, _address);
}

udp::socket::ptr events_loop_impl::create_udp_socket(ip_protocol _protocol, int _port)
{
    return std::make_unique<udp::socket_impl>(m_io_context, m_logger, _protocol, _port);
}

udp::socket::ptr events_loop_impl::create_udp_socket(const std::string& _address, int _port)
{
    return std::make_unique<udp::socket_impl>(m_io_context, m_logger, _address, _port);
}

tcp::manager& events_loop_impl::get_tcp()
{
    return *m_tcp;
}

zmq::manager& events_loop_impl::get_zmq()
{
    return *m_zmq;
}

http::client::ptr events_loop_impl::create_http_client(const std::string& _address, std::chrono::seconds _timeout)
{
    // No method is disabled, and ten worker threads serve the asynchronous requests.
    return create_http_client(_address, _timeout, std::vector<http::method>(), 10);
}

http::client::ptr events_loop_impl::create_http_client(const std::string& _address, std::chrono::seconds _timeout,
                                                       const std::vector<http::method>& _disabled_methods,
                                                       int _num_threads)
{
    // This loop becomes the client's main loop, to which results are posted: it must outlive the
    // client, and must be running for them to arrive.
    return std::make_unique<http::client_impl>(*this, m_core, m_logger, _address, _timeout, _disabled_methods,
                                               _num_threads);
}

std::shared_ptr<async_operation_handle<boost::optional<std::unique_ptr<redis::context>>>>
events_loop_impl::create_redis_context(boost::string_view _ip, int _port, boost::string_view _password, int _db)
{
    return redis::context_impl::create(*this, m_logger, _ip, _port, _password, _db);
}

void events_loop_impl::post(std::function<void()> _handler, source_location /*_location*/)
{
    // Only queues the handler, even when called from a handler of this loop; it runs later, on a
    // thread inside run.
    boost::asio::post(m_io_context, std::move(_handler));
}

events_loop::work::ptr events_loop_impl::create_work()
{
    // While such an object lives, run waits for handlers instead of returning when none is left.
    // Destroying it lets run end once the remaining work is done; it does not stop the loop.
    class work_impl : public work
    {
    public:
        explicit work_impl(boost::asio::io_context& _io_context)
            : m_guard(boost::asio::make_work_guard(_io_context))
        {
        }

    private:
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    };
    return std::make_unique<work_impl>(m_io_context);
}

boost::asio::io_context& events_loop_impl::get_io_context()
{
    return m_io_context;
}

const boost::asio::io_context& events_loop_impl::get_io_context() const
{
    return m_io_context;
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
