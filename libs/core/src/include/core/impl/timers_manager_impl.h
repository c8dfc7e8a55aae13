/*
 * Hands out one-shot and periodic timers and reports the current time, working through an events
 * loop and a logger that it only refers to.
 */
#pragma once

#include <chrono>
#include <string>

#include "core/events_loop.h"
#include "core/logger.h"
#include "core/timers.h"

namespace orvix {
namespace libs {
namespace core {

class timers_manager_impl : public timers_manager
{
public:
    timers_manager_impl(events_loop& _events_loop, const component_logger& _logger);

    timer::time_point current_time_point() const override;
    timestamp current_timestamp() const override;

    // The type of the first argument picks the overload: a length such as 5ms converts implicitly
    // to nanoseconds and lands here, while an instant takes the next one.
    timer::ptr create_timer(std::chrono::nanoseconds _duration, const std::string& _name, timer::callback _callback,
                            source_location _loc) override;
    timer::ptr create_timer(timer::time_point _time_point, const std::string& _name, timer::callback _callback,
                            source_location _loc) override;
    // A periodic_timer_impl keeps a plain reference to its timers_manager, so the manager must
    // outlive it.
    periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                                              timer::callback _callback, source_location _loc) override;
    // The tag's type alone tells this overload from the one above.
    periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, periodic_timer::execute_now _tag,
                                              const std::string& _name, timer::callback _callback,
                                              source_location _loc) override;

private:
    // Not owned: the loop must outlive this manager.
    events_loop& m_events_loop;
    const component_logger& m_logger;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
