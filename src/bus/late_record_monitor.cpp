/*
 * Writes the warnings about late records and runs the timer that spaces them out. The inline
 * on_record() in the header either calls report_first() or only counts, depending on whether an
 * interval timer exists; the timer's callback then reports the count and starts anew, or drops the
 * timer. With late records at 0, 3 and 7 s, a line appears at 0 s, one for 2 records at 10 s, and
 * at 20 s the watch ends.
 */
#include "bus/late_record_monitor.h"

#include "core/source_location.h"

namespace orvix {

late_record_monitor::late_record_monitor(libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                                         std::chrono::milliseconds _max_record_delay)
    : m_timers_manager(_timers_manager)
    , m_logger(_logger)
    , m_max_record_delay(_max_record_delay)
{
}

late_record_monitor::~late_record_monitor()
{
    if (m_pending > 0) {
        report_pending();
    }
}

void late_record_monitor::report_first(libs::core::timestamp _timestamp, std::chrono::milliseconds _lateness)
{
    m_logger.warning("Record stamped %1% arrived %2% ms after its stamp, later than 'system.max_record_delay_ms' "
                     "(%3% ms) allows: a stop or a crash now may lose records this late")
        % _timestamp.to_iso_8601(true, 'T', true) % _lateness.count() % m_max_record_delay.count();
    // From here on on_record() finds a timer and only counts.
    start_interval();
}

void late_record_monitor::on_interval_end()
{
    if (m_pending == 0) {
        // A timer may be destroyed from its own callback (here and in
        // start_interval()).
        m_interval_timer.reset();
        return;
    }
    report_pending();
    start_interval();
}

void late_record_monitor::report_pending()
{
    m_logger.warning("%1% %2% later than 'system.max_record_delay_ms' (%3% ms) allows since the last such line; "
                     "the last one, stamped %4%, arrived %5% ms after its stamp: a stop or a crash now may lose "
                     "records this late")
        % m_pending % (m_pending == 1 ? "record arrived" : "records arrived") % m_max_record_delay.count()
        % m_last_stamp.to_iso_8601(true, 'T', true) % m_last_lateness.count();
    // Cleared so that the next interval, or the destructor, does not report the same records
    // again.
    m_pending = 0;
}

void late_record_monitor::start_interval()
{
    // The timer's callback captures this, so the timer must not outlive the monitor, which owns
    // it.
    m_interval_timer = m_timers_manager.create_timer(
        line_interval, "late records line interval", [this](libs::core::timer::time_point) { on_interval_end(); },
        CORE_LOCATION);
}

}  // namespace orvix
