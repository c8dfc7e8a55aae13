#include "checkpoint/checkpoint.h"

#include "core/exception.h"
#include "core/source_location.h"

namespace orvix {

constexpr std::chrono::seconds checkpoint::clock_tolerance;
constexpr std::chrono::milliseconds checkpoint::write_delay;

checkpoint::checkpoint(persistent_storage& _persistent_storage, libs::core::timers_manager& _timers_manager,
                       libs::core::logger& _logger)
    : m_persistent_storage(_persistent_storage)
    , m_timers_manager(_timers_manager)
    , m_logger(_logger)
{
    const auto stored = m_persistent_storage.get_last_timestamp();
    if (stored && !(get_clock_bound() < *stored)) {
        m_newest_delivered = stored;
    }
}

checkpoint::~checkpoint()
{
    flush();
}

libs::core::timestamp checkpoint::get_clock_bound() const
{
    return m_timers_manager.current_timestamp() + clock_tolerance;
}

void checkpoint::on_delivered(libs::core::timestamp _timestamp)
{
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
    if (!m_newest_delivered || _timestamp < *m_newest_delivered) {
        m_newest_delivered = _timestamp;
    }
}

void checkpoint::update(const boost::optional<libs::core::timestamp>& _oldest_pending)
{
    auto value = m_newest_delivered;
    // A pending record ahead of the clock is the oldest only when every
    // pending record is: then none of them counts.
    // The clock is read last: most calls are decided without it.
    if (_oldest_pending && (!value || *_oldest_pending < *value) && !(get_clock_bound() < *_oldest_pending)) {
        value = _oldest_pending;
    }
    if (!value) {
        return;
    }
    const auto stored = m_persistent_storage.get_last_timestamp();
    if (stored == value) {
        m_unwritten = boost::none;
        return;
    }
    if (!stored || *value < *stored) {
        m_unwritten = boost::none;
        write(*value);
        return;
    }
    m_unwritten = value;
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
