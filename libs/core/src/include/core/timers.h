#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "core/source_location.h"
#include "core/timestamp.h"

namespace orvix {
namespace libs {
namespace core {

// A one-shot timer on the steady clock. Destroying it cancels it: no callback
// runs after the timer is gone.
class timer : private boost::noncopyable
{
public:
    using time_point = std::chrono::steady_clock::time_point;
    // Receives the instant for which the timer was armed.
    using callback = std::function<void(time_point)>;
    using ptr = std::unique_ptr<timer>;

    virtual ~timer() = default;

    // True from arming until that wait has ended (cleared before the callback).
    virtual bool is_waiting() const = 0;
    // Cancels the current wait, if any, and arms a new one; allowed in every
    // state, also from the timer's own callback.
    virtual void reset(time_point _time_point) = 0;
    // Cancels the current wait; no callback follows.
    virtual void stop() = 0;
};

// A fixed-phase periodic timer: ticks come at whole periods from the start,
// ticks missed while the loop was busy are skipped. It re-arms before its
// callback runs, so the callback may stop, reset or destroy it.
class periodic_timer : private boost::noncopyable
{
public:
    // Selects the form of create_periodic_timer that also ticks at once.
    struct execute_now
    {
    };

    using ptr = std::unique_ptr<periodic_timer>;

    virtual ~periodic_timer() = default;

    // Sets the period (greater than zero, else throws), then restarts.
    virtual void reset(std::chrono::nanoseconds _period) = 0;
    // No tick follows until restart or reset.
    virtual void stop() = 0;
    // The phase starts again from now: the next tick comes one period later.
    virtual void restart() = 0;
    // A tick as soon as the loop runs handlers; the phase continues from now.
    virtual void expire_now() = 0;
};

// The timers of one events loop.
class timers_manager : private boost::noncopyable
{
public:
    virtual ~timers_manager() = default;

    virtual timer::time_point current_time_point() const = 0;
    virtual timestamp current_timestamp() const = 0;

    virtual timer::ptr create_timer(std::chrono::nanoseconds _duration, const std::string& _name,
                                    timer::callback _callback, source_location _loc) = 0;
    virtual timer::ptr create_timer(timer::time_point _time_point, const std::string& _name, timer::callback _callback,
                                    source_location _loc) = 0;
    // The period must be greater than zero, else the call throws.
    virtual periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                                                      timer::callback _callback, source_location _loc) = 0;
    virtual periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, periodic_timer::execute_now _tag,
                                                      const std::string& _name, timer::callback _callback,
                                                      source_location _loc) = 0;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
