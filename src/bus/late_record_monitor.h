#pragma once

#include <chrono>

#include "core/logger.h"
#include "core/timers.h"
#include "core/timestamp.h"

namespace orvix {

// Says when live records reach the connector later than the allowed record
// delay after their stamp. The stored last delivered timestamp and the
// recovery cover a record only within that delay, so a stop or a crash may
// lose such records, and this line is the operator's only sign that the delay
// is set too small. The lateness is measured on the local clock: a locating
// system whose clock runs behind this host's shows here too. One warning for
// a run of late records; a record on time ends the run.
class late_record_monitor
{
public:
    late_record_monitor(libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                        std::chrono::milliseconds _max_record_delay);

    // Main loop: a live record stamped _timestamp has just arrived.
    void on_record(libs::core::timestamp _timestamp)
    {
        // One clock reading per record; the line itself is rare.
        const auto lateness = m_timers_manager.current_timestamp() - _timestamp;
        const bool late = lateness > m_max_record_delay;
        if (late && !m_late) {
            report(_timestamp, lateness);
        }
        m_late = late;
    }

private:
    void report(libs::core::timestamp _timestamp, std::chrono::milliseconds _lateness);

    libs::core::timers_manager& m_timers_manager;
    libs::core::logger& m_logger;
    const std::chrono::milliseconds m_max_record_delay;
    // Whether the last record was late.
    bool m_late = false;
};

}  // namespace orvix
