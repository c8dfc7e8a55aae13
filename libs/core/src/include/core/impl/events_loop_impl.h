#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/timers.h"

namespace orvix {
namespace libs {
namespace core {

// An events loop over a Boost.Asio I/O context.
class events_loop_impl : public events_loop
{
public:
    events_loop_impl(core& _core, const component_logger& _logger);
    // Drains the queued handlers for at most 10 seconds, then destroys the
    // members in reverse order.
    ~events_loop_impl() override;

    void run() override;
    void run_catch_exceptions(source_location _location) override;
    void stop() override;
    bool is_stopped() const override;
    signals_handle::ptr stop_on_signals() override;

    timers_manager& get_timers() override;
    timer::ptr create_timer(timer::time_point _time_point, const std::string& _name, timer::callback _callback,
                            source_location _loc) override;
    periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                                              timer::callback _callback, source_location _loc) override;
    periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, periodic_timer::execute_now _tag,
                                              const std::string& _name, timer::callback _callback,
                                              source_location _loc) override;

    // Factories of streams, sockets, HTTP clients and Redis contexts go here,
    // in the order of the interface.
    message_stream::ptr create_zmq_message_stream(const std::string& _address) override;
    message_stream::ptr create_zmq_raw_message_stream(const std::string& _address) override;
    udp::socket::ptr create_udp_socket(ip_protocol _protocol, int _port) override;
    udp::socket::ptr create_udp_socket(const std::string& _address, int _port) override;
    tcp::manager& get_tcp() override;
    zmq::manager& get_zmq() override;
    http::client::ptr create_http_client(const std::string& _address, std::chrono::seconds _timeout) override;
    http::client::ptr create_http_client(const std::string& _address, std::chrono::seconds _timeout,
                                         const std::vector<http::method>& _disabled_methods,
                                         int _num_threads) override;
    std::shared_ptr<async_operation_handle<boost::optional<std::unique_ptr<redis::context>>>>
    create_redis_context(boost::string_view _ip, int _port, boost::string_view _password, int _db) override;

    void post(std::function<void()> _handler, source_location _location = source_location()) override;
    work::ptr create_work() override;
    boost::asio::io_context& get_io_context() override;
    const boost::asio::io_context& get_io_context() const override;

    // The longest time the destructor runs the remaining handlers.
    static constexpr std::chrono::seconds drain_time_limit{10};

private:
    // Runs what is still queued, bounded by drain_time_limit; never throws.
    void drain() noexcept;

    core& m_core;
    boost::asio::io_context m_io_context;
    // Set by stop: run then returns at once, unlike after running out of work.
    std::atomic<bool> m_stop_requested{false};
    const component_logger& m_logger;
    std::unique_ptr<timers_manager> m_timers;
    // The destructor drains before any member goes; then the ZeroMQ manager
    // goes first, the TCP manager next.
    std::unique_ptr<tcp::manager> m_tcp;
    std::unique_ptr<zmq::manager> m_zmq;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
