#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include "core/async_operation_handle.h"
#include "core/http/client.h"
#include "core/http/method.h"
#include "core/ip_protocol.h"
#include "core/source_location.h"
#include "core/tcp/manager.h"
#include "core/timers.h"
#include "core/udp/socket.h"
#include "core/zmq/manager.h"
#include "core/zmq/message_stream.h"

namespace orvix {
namespace libs {
namespace core {

namespace redis {
class context;
}

// One handler queue, run by the thread (or threads) that call run. A loop is
// the factory of everything that needs its queue; it must outlive all of it.
class events_loop : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<events_loop>;

    // While a work object lives, run does not return for lack of work.
    class work : private boost::noncopyable
    {
    public:
        using ptr = std::unique_ptr<work>;
        virtual ~work() = default;
    };

    // Stops the loop that made it on the first SIGINT or SIGTERM.
    class signals_handle : private boost::noncopyable
    {
    public:
        using ptr = std::unique_ptr<signals_handle>;
        virtual ~signals_handle() = default;
        virtual bool signal_is_received() const = 0;
    };

    // Runs queued handlers; drains them for at most 10 seconds when
    // destroyed.
    virtual ~events_loop() = default;

    // Runs handlers until the loop has no work or is stopped; a handler's
    // exception reaches the caller. A loop that ran out of work runs again on
    // the next call; a stopped loop stays stopped (run returns at once).
    virtual void run() = 0;
    // Runs the loop, logging each exception that escapes a handler (with the
    // location in front) and resuming, until a run ends normally.
    virtual void run_catch_exceptions(source_location _location) = 0;
    // Safe from any thread: run returns once the handler in progress returns.
    virtual void stop() = 0;
    virtual bool is_stopped() const = 0;
    // A handle whose thread stops this loop on SIGINT or SIGTERM.
    virtual signals_handle::ptr stop_on_signals() = 0;

    virtual timers_manager& get_timers() = 0;
    virtual timer::ptr create_timer(timer::time_point _time_point, const std::string& _name, timer::callback _callback,
                                    source_location _loc) = 0;
    // The period must be greater than zero, else the call throws.
    virtual periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                                                      timer::callback _callback, source_location _loc) = 0;
    virtual periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, periodic_timer::execute_now _tag,
                                                      const std::string& _name, timer::callback _callback,
                                                      source_location _loc) = 0;

    // ------------------------------------------------------------------
    // Factories of the objects that run on this loop's queue, in this order:
    // ZeroMQ message streams (create_zmq_message_stream,
    // create_zmq_raw_message_stream), UDP sockets (create_udp_socket by
    // protocol, then by address), the TCP and ZeroMQ socket managers
    // (get_tcp, get_zmq), HTTP clients (create_http_client with two, then
    // four arguments) and Redis contexts (create_redis_context).
    // ------------------------------------------------------------------

    // The bus stream of the connector: a SUB socket connected to the address;
    // "#" in front of channels that begin with a letter, and callbacks get the
    // text from the first "{". An address that ZeroMQ rejects throws
    // boost::system::system_error.
    virtual message_stream::ptr create_zmq_message_stream(const std::string& _address) = 0;
    // The same bus as whole frames, channels taken as they are.
    virtual message_stream::ptr create_zmq_raw_message_stream(const std::string& _address) = 0;

    // A UDP socket bound to the wildcard address of the protocol and the port
    // (0: any free port); a failed binding throws boost::system::system_error.
    virtual udp::socket::ptr create_udp_socket(ip_protocol _protocol, int _port) = 0;
    // The same bound to a numeric address; an invalid text throws
    // boost::system::system_error too.
    virtual udp::socket::ptr create_udp_socket(const std::string& _address, int _port) = 0;
    // The loop's TCP manager and its ZeroMQ socket manager: one each per
    // loop, for its whole life.
    virtual tcp::manager& get_tcp() = 0;
    virtual zmq::manager& get_zmq() = 0;

    // An HTTP client of one base URL whose asynchronous results come back to
    // this loop, without disabled methods and with 10 worker threads.
    virtual http::client::ptr create_http_client(const std::string& _address, std::chrono::seconds _timeout) = 0;
    // The same with the methods that are not sent (they count as successful)
    // and the number of worker threads (at least 1).
    virtual http::client::ptr create_http_client(const std::string& _address, std::chrono::seconds _timeout,
                                                 const std::vector<http::method>& _disabled_methods,
                                                 int _num_threads) = 0;

    // Starts connecting to a Redis server and database at once; the handle
    // reports, on this loop, the context or an empty optional for a failed
    // attempt. Restart it to try again.
    virtual std::shared_ptr<async_operation_handle<boost::optional<std::unique_ptr<redis::context>>>>
    create_redis_context(boost::string_view _ip, int _port, boost::string_view _password, int _db) = 0;

    // Queues the handler on this loop; safe from any thread. The location is
    // accepted for the caller's convenience.
    virtual void post(std::function<void()> _handler, source_location _location = source_location()) = 0;
    virtual work::ptr create_work() = 0;
    virtual boost::asio::io_context& get_io_context() = 0;
    virtual const boost::asio::io_context& get_io_context() const = 0;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
