/*
 * Derives one timestamp from the newest delivery, the oldest pending record and the clock, and
 * decides when it goes to the persistent storage. on_delivered() and hold_at() change memory only;
 * a later update() compares the derived value with the stored one, then writes it at once or
 * leaves it in m_unwritten for the write timer. The periodic refresh repeats update() with the
 * pending record last reported and flushes in the same call. After hand_over() neither update()
 * nor the destructor writes.
 */
#include "checkpoint/checkpoint.h"

#include "core/exception.h"
#include "core/source_location.h"

namespace orvix {

constexpr std::chrono::seconds checkpoint::clock_tolerance;
constexpr std::chrono::milliseconds checkpoint::write_delay;
constexpr std::chrono::seconds checkpoint::refresh_period;

checkpoint::checkpoint(persistent_storage& _persistent_storage, libs::core::timers_manager& _timers_manager,
                       libs::core::logger& _logger, std::chrono::milliseconds _max_record_delay)
    : m_persistent_storage(_persistent_storage)
    , m_timers_manager(_timers_manager)
    , m_logger(_logger)
    , m_max_record_delay(_max_record_delay)
{
    const auto stored = m_persistent_storage.get_last_timestamp();
    // A stored value beyond the bound is ignored, so the first value derived later counts as a
    // move back and replaces it at once.
    if (stored && !(get_clock_bound() < *stored)) {
        m_newest_delivered = stored;
    }
    m_refresh_timer = m_timers_manager.create_periodic_timer(
        refresh_period, "refresh the last delivered timestamp", [this](libs::core::timer::time_point) { refresh(); },
        libs::core::source_location());
}

checkpoint::~checkpoint()
{
    if (m_handed_over) {
        return;
    }
    const auto value = m_unwritten ? m_unwritten : m_persistent_storage.get_last_timestamp();
    if (value) {
        m_persistent_storage.save_at_stop(*value);
    }
}

libs::core::timestamp checkpoint::get_clock_bound() const
{
    return m_timers_manager.current_timestamp() + clock_tolerance;
}

void checkpoint::on_delivered(libs::core::timestamp _timestamp)
{
    // With the clock at 12:00:00, a record stamped 12:00:10 still counts and one stamped 12:00:11
    // does not.
    if (get_clock_bound() < _timestamp) {
        if (!m_ahead_of_clock) {
            m_logger.warning("Record stamped %1% lies ahead of the local clock: it does not move the last delivered "
                             "timestamp")
                % _timestamp.to_iso_8601(true, 'T', true);
            m_ahead_of_clock = true;
        }
        return;
    }
    m_ahead_of_clock = false;
    if (!m_newest_delivered || *m_newest_delivered < _timestamp) {
        m_newest_delivered = _timestamp;
    }
}

void checkpoint::hold_at(libs::core::timestamp _timestamp)
{
    // Only lowers the value, or sets it when there is none; a later delivery with a newer stamp
    // raises it again.
    if (!m_newest_delivered || _timestamp < *m_newest_delivered) {
        m_newest_delivered = _timestamp;
    }
}

boost::optional<libs::core::timestamp> checkpoint::get_value() const
{
    const auto now = m_timers_manager.current_timestamp();
    auto value = m_newest_delivered;
    // A pending record ahead of the clock is the oldest only when every
    // pending record is: then none of them counts.
    if (m_oldest_pending && (!value || *m_oldest_pending < *value) && !(now + clock_tolerance < *m_oldest_pending)) {
        value = m_oldest_pending;
    }
    // Records on their way to the live storage may be stamped as far back as
    // the allowed delay.
    const auto bound = now - m_max_record_delay;
    // With a newest delivery of 12:00:00, a pending record of 11:59:58, a delay of 5 s and the
    // clock at 12:00:01, the pending record gives 11:59:58 and this bound lowers it to 11:59:56.
    if (value && bound < *value) {
        value = bound;
    }
    return value;
}

void checkpoint::update(const boost::optional<libs::core::timestamp>& _oldest_pending)
{
    if (m_handed_over) {
        return;
    }
    m_oldest_pending = _oldest_pending;
    const auto value = get_value();
    if (!value) {
        return;
    }
    const auto stored = m_persistent_storage.get_last_timestamp();
    if (stored == value) {
        // Should the value not have reached Redis, the refresh writes it again.
        m_unwritten = boost::none;
        return;
    }
    if (!stored || *value < *stored) {
        // The waiting forward value is now too new; a timer still running finds nothing to write.
        m_unwritten = boost::none;
        write(*value);
        return;
    }
    m_unwritten = value;
    // A running timer is not restarted: moves at 0, 40 and 90 ms give one write at 100 ms, of the
    // third value, unless a refresh writes sooner.
    if (!m_write_timer || !m_write_timer->is_waiting()) {
        m_write_timer = m_timers_manager.create_timer(
            write_delay, "store the last delivered timestamp", [this](libs::core::timer::time_point) { flush(); },
            libs::core::source_location());
    }
}

void checkpoint::flush()
{
    if (m_unwritten) {
        const auto value = *m_unwritten;
        m_unwritten = boost::none;
        write(value);
    }
}

void checkpoint::hand_over()
{
    flush();
    m_handed_over = true;
    m_write_timer.reset();
    // refresh() can reach write() without checking m_handed_over, so its timer must go too.
    m_refresh_timer.reset();
}

void checkpoint::refresh()
{
    update(m_oldest_pending);
    flush_or_retry();
}

void checkpoint::flush_or_retry()
{
    // A value whose write failed is written again.
    if (!m_unwritten && !m_persistent_storage.is_saved()) {
        m_unwritten = m_persistent_storage.get_last_timestamp();
    }
    flush();
}

void checkpoint::write(libs::core::timestamp _value)
{
    try {
        m_persistent_storage.set_last_timestamp(_value);
        m_store_failing = false;
    } catch (...) {
        // While Redis is away every confirm fails the same way: the first
        // failure of a run says it, the Redis client reports the return.
        if (!m_store_failing) {
            m_logger.error("Cannot store the last delivered timestamp %1%: %2%") % _value
                % libs::core::exception_to_string();
        }
        m_store_failing = true;
    }
}

}  // namespace orvix
