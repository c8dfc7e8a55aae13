#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/timers.h"

namespace orvix {
namespace libs {
namespace core {

// A fixed-phase periodic timer made of one-shot timers of its manager.
class periodic_timer_impl : public periodic_timer
{
public:
    // Throws when the period is not greater than zero.
    periodic_timer_impl(timers_manager& _timers_manager, std::chrono::nanoseconds _period, const std::string& _name,
                        timer::callback _callback, bool _execute_now);
    ~periodic_timer_impl() override;

    void reset(std::chrono::nanoseconds _period) override;
    void stop() override;
    void restart() override;
    void expire_now() override;

    // The first instant of the series t + k * period (k >= 1) after now, or t
    // itself when t is still ahead.
    static timer::time_point next(timer::time_point _t, timer::time_point _now, std::chrono::nanoseconds _period);

private:
    static void check_period(std::chrono::nanoseconds _period);
    timer::callback make_tick();

    std::string m_name;
    timers_manager& m_timers_manager;
    timer::ptr m_timer;
    std::chrono::nanoseconds m_period;
    std::shared_ptr<timer::callback> m_callback;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
