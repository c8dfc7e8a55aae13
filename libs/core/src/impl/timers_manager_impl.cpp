/*
 * Creates one-shot and periodic timers and supplies the current time. One-shot timers run on the
 * events loop's io_context, and a duration is first turned into a steady-clock deadline. Periodic
 * timers are given this manager instead of the io_context.
 */
#include "core/impl/timers_manager_impl.h"

#include "core/impl/periodic_timer_impl.h"
#include "core/impl/timer_impl.h"

namespace orvix {
namespace libs {
namespace core {

timers_manager_impl::timers_manager_impl(events_loop& _events_loop, const component_logger& _logger)
    : m_events_loop(_events_loop)
    , m_logger(_logger)
{
}

timer::time_point timers_manager_impl::current_time_point() const
{
    // The steady clock is not moved by changes to the system time, so deadlines built on it keep
    // their distance.
    return std::chrono::steady_clock::now();
}

timestamp timers_manager_impl::current_timestamp() const
{
    return timestamp::current_time();
}

timer::ptr timers_manager_impl::create_timer(std::chrono::nanoseconds _duration, const std::string& _name,
                                             timer::callback _callback, source_location _loc)
{
    // The duration counts from this call: 5 s requested at clock reading 100 s expires at 105 s.
    // With zero or a negative duration the deadline has already passed, and the callback runs from
    // the loop, not inside this call.
    return create_timer(current_time_point() + _duration, _name, std::move(_callback), _loc);
}

timer::ptr timers_manager_impl::create_timer(timer::time_point _time_point, const std::string& /*_name*/,
                                             timer::callback _callback, source_location /*_loc*/)
{
    // The constructor arms the timer, so it is already waiting when returned; destroying it
    // cancels the wait.
    return std::make_unique<timer_impl>(m_events_loop.get_io_context(), m_logger, _time_point, std::move(_callback));
}

periodic_timer::ptr timers_manager_impl::create_periodic_timer(std::chrono::nanoseconds _period,
                                                               const std::string& _name, timer::callback _callback,
                                                               source_location /*_loc*/)
{
    // The last argument is the only difference from the execute_now overload, which passes true.
    return std::make_unique<periodic_timer_impl>(*this, _period, _name, std::move(_callback), false);
}

periodic_timer::ptr timers_manager_impl::create_periodic_timer(std::chrono::nanoseconds _period,
                                                               periodic_timer::execute_now /*_tag*/,
                                                               const std::string& _name, timer::callback _callback,
                                                               source_location /*_loc*/)
{
    return std::make_unique<periodic_timer_impl>(*this, _period, _name, std::move(_callback), true);
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
