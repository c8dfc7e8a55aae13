#include "bus/late_record_monitor.h"

namespace orvix {

late_record_monitor::late_record_monitor(libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                                         std::chrono::milliseconds _max_record_delay)
    : m_timers_manager(_timers_manager)
    , m_logger(_logger)
    , m_max_record_delay(_max_record_delay)
{
}

void late_record_monitor::report(libs::core::timestamp _timestamp, std::chrono::milliseconds _lateness)
{
    m_logger.warning("Record stamped %1% arrived %2% ms after its stamp, later than 'system.max_record_delay_ms' "
                     "(%3% ms) allows: a stop or a crash now may lose records this late")
        % _timestamp.to_iso_8601(true, 'T', true) % _lateness.count() % m_max_record_delay.count();
}

}  // namespace orvix
