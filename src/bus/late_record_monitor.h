#pragma once

#include <chrono>
#include <cstdint>

#include "core/logger.h"
#include "core/timers.h"
#include "core/timestamp.h"

namespace orvix {

// Says when live records reach the connector later than the allowed record
// delay after their stamp. The stored last delivered timestamp and the
// recovery cover a record only within that delay, so a stop or a crash may
// lose such records, and this line is the operator's only sign that the delay
// is set too small. The lateness is measured on the local clock: a locating
// system whose clock runs behind this host's shows here too.
//
// At most one line per interval (line_interval), however the late records
// mix with records on time. The first late record is told at once, and an
// interval starts. Late records within it are counted; at its end the count
// is told with the last one's stamp and lateness, and the next interval
// starts. An interval without late records ends the watch: the next late
// record is told at once again. Late records counted when the connector
// stops are told then, whatever the interval: nothing counted goes unsaid.
class late_record_monitor
{
public:
    // The least time between two lines.
    static constexpr std::chrono::seconds line_interval{10};

    late_record_monitor(libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                        std::chrono::milliseconds _max_record_delay);
    ~late_record_monitor();

    // Main loop: a live record stamped _timestamp has just arrived.
    void on_record(libs::core::timestamp _timestamp)
    {
        // One clock reading per record; no line, timer or allocation but
        // once an interval.
        const auto lateness = m_timers_manager.current_timestamp() - _timestamp;
        if (lateness <= m_max_record_delay) {
            return;
        }
        if (!m_interval_timer) {
            report_first(_timestamp, lateness);
            return;
        }
        ++m_pending;
        m_last_stamp = _timestamp;
        m_last_lateness = lateness;
    }

private:
    void report_first(libs::core::timestamp _timestamp, std::chrono::milliseconds _lateness);
    // The interval's end: tells the late records counted in it, if any.
    void on_interval_end();
    void report_pending();
    void start_interval();

    libs::core::timers_manager& m_timers_manager;
    libs::core::logger& m_logger;
    const std::chrono::milliseconds m_max_record_delay;
    // Set while intervals run: from a first line until an interval has
    // passed without late records.
    libs::core::timer::ptr m_interval_timer;
    // The late records since the last line, and the last of them.
    std::uint64_t m_pending = 0;
    libs::core::timestamp m_last_stamp;
    std::chrono::milliseconds m_last_lateness{0};
};

}  // namespace orvix
