#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/logger.h"
#include "core/timers.h"

namespace orvix {
namespace libs {
namespace core {

// A one-shot timer over a steady timer of the loop's I/O context.
class timer_impl : public timer
{
public:
    // Already armed for the instant; an instant in the past expires at once.
    timer_impl(boost::asio::io_context& _io_context, const component_logger& _logger, time_point _time_point,
               callback _callback);
    ~timer_impl() override;

    bool is_waiting() const override;
    void reset(time_point _time_point) override;
    void stop() override;

private:
    // What the pending completions share with the timer; they hold it weakly.
    struct shared_data
    {
        explicit shared_data(callback _callback)
            : m_callback(std::move(_callback))
        {
        }

        callback m_callback;
        bool m_waiting = false;
        // Counts the waits: a completion acts only while its wait is the
        // current one (a reset to the same instant is a new wait).
        uint64_t m_generation = 0;
    };

    void reset_impl(time_point _time_point);

    boost::asio::steady_timer m_timer;
    time_point m_time_point{};
    const component_logger& m_logger;
    std::shared_ptr<shared_data> m_data;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
