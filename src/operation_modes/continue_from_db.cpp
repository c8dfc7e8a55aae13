#include "operation_modes/continue_from_db.h"

#include <chrono>
#include <utility>

#include "core/source_location.h"
#include "operation_modes/read_from_zmq.h"

namespace orvix {

continue_from_db::continue_from_db(dispatcher_environment _env, next_mode_signal _next_mode_signal)
    : m_env(_env)
    , m_next_mode_signal(std::move(_next_mode_signal))
    , m_checkpoint(m_env.m_persistent_storage, m_env.m_timers_manager, m_env.m_logger,
                   m_env.m_max_record_delay)
{
    m_new_data_in_db_connection = m_env.m_db_data_manager.do_on_new_data([this]() { on_new_data_in_db(); });
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");

    // Nothing of the live storage is in processing here: at start-up nothing
    // has been sent, and wait_for_kafka hands over only when nothing is. The
    // queued records are read back from the database instead, except those
    // stamped ahead of the local clock, which no database range reaches: they
    // stay queued for read_from_zmq.
    const auto oldest = m_env.m_event_storage.get_oldest_unsent();
    const auto newest = m_env.m_event_storage.get_newest_unsent_until(m_checkpoint.get_clock_bound());
    if (newest) {
        m_oldest_dropped = oldest->timestamp;
        m_merge_floor = newest->timestamp + std::chrono::milliseconds(1);
        if (&*newest == &*m_env.m_event_storage.get_newest_unsent()) {
            m_env.m_event_storage.clear();
        } else {
            m_env.m_event_storage.erase_older_than(*m_merge_floor);
        }
    } else if (!oldest) {
        m_env.m_event_storage.clear();
    }

    m_merge_timestamp = m_env.m_timers_manager.current_timestamp() + std::chrono::seconds(5);
    if (m_merge_floor && m_merge_timestamp < *m_merge_floor) {
        m_merge_timestamp = *m_merge_floor;
    }
    m_env.m_logger.debug("db->zmq merge ts: %1%").short_function(CORE_LOCATION)
        % m_merge_timestamp.to_iso_8601(true, 'T', true);

    m_initial_timer = m_env.m_timers_manager.create_timer(
        std::chrono::seconds(10), "initial wait", [this](libs::core::timer::time_point) { on_initial_wait_over(); },
        libs::core::source_location());
}

void continue_from_db::on_initial_wait_over()
{
    // The merge timestamp may have been moved during the wait: the one that
    // holds now counts.
    erase_live_older_than(m_merge_timestamp);
    const auto start = get_range_start();
    m_range_open = true;
    if (!start) {
        m_env.m_logger.error("No last delivered timestamp: nothing is read back from the database");
        m_env.m_db_data_manager.reset(m_merge_timestamp, m_merge_timestamp);
        return;
    }
    // The range is read from its start on, that instant included: the last
    // delivered timestamp must not be later.
    m_checkpoint.hold_at(*start);
    m_checkpoint.update(boost::none);
    m_env.m_db_data_manager.reset(*start, m_merge_timestamp);
}

void continue_from_db::on_new_event(bool _critical_level)
{
    if (!_critical_level) {
        return;
    }
    const auto oldest = m_env.m_event_storage.get_oldest_unsent();
    // Records stamped ahead of the local clock stay out of the mean: the
    // database range would otherwise be stretched to reach them.
    const auto newest = m_env.m_event_storage.get_newest_unsent_until(m_checkpoint.get_clock_bound());
    if (!oldest || !newest) {
        // The insert that raised the level is queued, so only records ahead
        // of the clock can lead here; there is nothing to move the merge to.
        return;
    }
    warn_if_queue_shorter_than_delay();
    auto merge_timestamp = libs::core::mean_timestamp(oldest->timestamp, newest->timestamp);
    // Moving the end of the database range back would lose the records that
    // were dropped from the live side up to the present merge timestamp (a
    // record stamped far in the past pulls the mean back).
    if (m_merge_floor && merge_timestamp < *m_merge_floor) {
        merge_timestamp = *m_merge_floor;
    }
    m_merge_timestamp = merge_timestamp;
    m_merge_moved = true;
    m_env.m_logger.debug("critical level! New db->zmq merge ts: %1%").short_function(CORE_LOCATION)
        % m_merge_timestamp.to_iso_8601(true, 'T', true);
    // During the initial wait the range is not open yet: it is opened at the
    // end of the wait up to the merge timestamp that holds then.
    if (!m_initial_timer->is_waiting()) {
        m_env.m_db_data_manager.change_end_time(m_merge_timestamp);
    }
    erase_live_older_than(m_merge_timestamp);
}

void continue_from_db::warn_if_queue_shorter_than_delay()
{
    // The database range up to a merge timestamp is read once the clock has
    // passed it by the record delay. An overflow leaves the live records
    // after the merge timestamp queued; if the queue is full again before
    // that, it holds less than the delay of records, and every overflow
    // moves the merge timestamp on to where the database cannot be read yet.
    // The merge timestamp fixed on entry does not count: the initial wait,
    // not the queue, decides when its range is read.
    if (m_short_queue_reported || !m_merge_moved
        || !(m_env.m_timers_manager.current_timestamp() - m_env.m_max_record_delay < m_merge_timestamp)) {
        return;
    }
    m_short_queue_reported = true;
    m_env.m_logger.warning(
        "The recovery cannot hand back to the live bus: the live queue ('system.max_storage_size' %1% records) "
        "fills up in less than the record delay ('system.max_record_delay_ms' %2% ms), so every overflow moves "
        "the merge timestamp to where the database cannot be read yet. While the rate lasts the recovery goes on "
        "reading the database about %2% ms behind the clock; nothing is lost. To hand back, the live queue must "
        "hold more than %2% ms of records at the peak rate")
        % m_env.m_event_storage.get_max_size() % m_env.m_max_record_delay.count();
}

void continue_from_db::on_new_data_in_db()
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    send_data();
    change_mode_if_done();
}

void continue_from_db::send_data()
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    while (const auto taken = m_env.m_db_data_manager.take_for_processing()) {
        if (m_env.m_kafka_provider.send(*taken) == kafka_provider::send_result::refused) {
            m_env.m_db_data_manager.return_to_unsent(taken->key);
            wait_and_send_data();
            return;
        }
    }
}

void continue_from_db::wait_and_send_data()
{
    m_retry_timer = m_env.m_timers_manager.create_timer(
        std::chrono::seconds(1), "wait between requests", [this](libs::core::timer::time_point) { send_data(); },
        libs::core::source_location());
}

void continue_from_db::on_confirm(event_in_processing _event)
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    const auto timestamp = _event.ev.timestamp;
    m_env.m_logger.debug("timestamp: %1%") % timestamp;
    m_checkpoint.on_delivered(timestamp);
    m_env.m_db_data_manager.confirm(_event);
    // What the manager has not read yet is newer than everything it has read,
    // and the queued live records are not older than the merge timestamp.
    m_checkpoint.update(m_env.m_db_data_manager.get_oldest_pending());
    send_data();
    change_mode_if_done();
}

void continue_from_db::on_drop(event_in_processing _event)
{
    // Given up for good: the manager counts it as done, so that the recovery
    // can finish.
    m_env.m_db_data_manager.confirm(_event);
    m_checkpoint.update(m_env.m_db_data_manager.get_oldest_pending());
    send_data();
    change_mode_if_done();
}

void continue_from_db::on_error(event_in_processing _event)
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    m_env.m_logger.debug("%1%") % _event.ev.timestamp;
    m_env.m_db_data_manager.return_to_unsent(_event.key);
    wait_and_send_data();
}

boost::optional<libs::core::timestamp> continue_from_db::get_range_start() const
{
    auto start = m_env.m_persistent_storage.get_last_timestamp();
    // Live records dropped before the range opened that are older than the
    // last delivered timestamp (late ones) are read back as well.
    if (m_oldest_dropped && (!start || *m_oldest_dropped < *start)) {
        start = m_oldest_dropped;
    }
    return start;
}

void continue_from_db::erase_live_older_than(libs::core::timestamp _bound)
{
    if (!m_merge_floor || *m_merge_floor < _bound) {
        m_merge_floor = _bound;
    }
    if (!m_range_open) {
        const auto oldest = m_env.m_event_storage.get_oldest_unsent();
        if (oldest && oldest->timestamp < _bound && (!m_oldest_dropped || oldest->timestamp < *m_oldest_dropped)) {
            m_oldest_dropped = oldest->timestamp;
        }
    }
    m_env.m_event_storage.erase_older_than(_bound);
}

void continue_from_db::change_mode_if_done()
{
    if (m_handed_over || m_initial_timer->is_waiting() || !m_env.m_db_data_manager.is_done()) {
        return;
    }
    m_env.m_logger.debug("done").short_function(CORE_LOCATION);
    erase_live_older_than(m_merge_timestamp);
    m_handed_over = true;
    m_checkpoint.hand_over();
    m_next_mode_signal(std::make_unique<read_from_zmq>(m_env, m_next_mode_signal));
}

}  // namespace orvix
