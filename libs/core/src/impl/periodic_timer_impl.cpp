#include "core/impl/periodic_timer_impl.h"

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {

periodic_timer_impl::periodic_timer_impl(timers_manager& _timers_manager, std::chrono::nanoseconds _period,
                                         const std::string& _name, timer::callback _callback, bool _execute_now)
    : m_name(_name)
    , m_timers_manager(_timers_manager)
    , m_period(_period)
    , m_callback(std::make_shared<timer::callback>(std::move(_callback)))
{
    check_period(_period);
    restart();
    if (_execute_now) {
        expire_now();
    }
}

periodic_timer_impl::~periodic_timer_impl()
{
    // The user's callback goes first, so that no tick can reach it.
    m_callback.reset();
    m_timer.reset();
}

void periodic_timer_impl::check_period(std::chrono::nanoseconds _period)
{
    // The fixed-phase rule divides by the period.
    if (_period <= std::chrono::nanoseconds::zero()) {
        throw exception("periodic timer: period must be greater than zero", CORE_LOCATION);
    }
}

void periodic_timer_impl::reset(std::chrono::nanoseconds _period)
{
    check_period(_period);
    m_period = _period;
    restart();
}

void periodic_timer_impl::stop()
{
    m_timer.reset();
}

void periodic_timer_impl::restart()
{
    m_timer = m_timers_manager.create_timer(m_timers_manager.current_time_point() + m_period, m_name, make_tick(),
                                            CORE_LOCATION);
}

void periodic_timer_impl::expire_now()
{
    // A stopped timer stays stopped: only restart or reset start the series
    // again, so a tick is never forced onto a timer its owner has stopped.
    if (!m_timer) {
        return;
    }
    m_timer->reset(m_timers_manager.current_time_point());
}

timer::time_point periodic_timer_impl::next(timer::time_point _t, timer::time_point _now,
                                            std::chrono::nanoseconds _period)
{
    if (_t > _now) {
        return _t;
    }
    const auto periods = (_now - _t).count() / _period.count() + 1;
    return _t + _period * periods;
}

timer::callback periodic_timer_impl::make_tick()
{
    std::weak_ptr<timer::callback> weak_callback = m_callback;
    return [this, weak_callback](timer::time_point _t) {
        const auto callback = weak_callback.lock();
        if (!callback) {
            return;
        }
        // Re-armed before the callback runs: the callback may stop, reset or
        // destroy this timer, and one that throws does not end the series.
        if (m_timer) {
            m_timer->reset(next(_t, m_timers_manager.current_time_point(), m_period));
        }
        if (*callback) {
            (*callback)(_t);
        }
    };
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
