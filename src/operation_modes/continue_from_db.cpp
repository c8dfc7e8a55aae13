#include "operation_modes/continue_from_db.h"

#include <chrono>
#include <utility>

#include "core/source_location.h"
#include "operation_modes/read_from_zmq.h"

namespace orvix {

continue_from_db::continue_from_db(dispatcher_environment _env, next_mode_signal _next_mode_signal)
    : m_env(_env)
    , m_next_mode_signal(std::move(_next_mode_signal))
{
    m_new_data_in_db_connection = m_env.m_db_data_manager.do_on_new_data([this]() { on_new_data_in_db(); });
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");

    // Nothing of the live storage is in processing here: at start-up nothing
    // has been sent, and wait_for_kafka hands over only when nothing is. The
    // queued records are read back from the database instead.
    const auto oldest = m_env.m_event_storage.get_oldest_unsent();
    const auto newest = m_env.m_event_storage.get_newest_unsent();
    if (oldest && newest) {
        m_oldest_dropped_on_entry = oldest->timestamp;
        m_merge_floor = newest->timestamp + std::chrono::milliseconds(1);
    }
    m_env.m_event_storage.clear();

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
    m_env.m_db_data_manager.reset(get_range_start(), m_merge_timestamp);
}

void continue_from_db::on_new_event(bool _critical_level)
{
    if (!_critical_level) {
        return;
    }
    const auto oldest = m_env.m_event_storage.get_oldest_unsent();
    const auto newest = m_env.m_event_storage.get_newest_unsent();
    if (!oldest || !newest) {
        // The insert that raised the level is queued, so this does not happen;
        // without a queued record there is nothing to move the merge to.
        return;
    }
    auto merge_timestamp = libs::core::mean_timestamp(oldest->timestamp, newest->timestamp);
    // Moving the end of the database range back would lose the records that
    // were dropped from the live side up to the present merge timestamp (a
    // record stamped far in the past pulls the mean back).
    if (m_merge_floor && merge_timestamp < *m_merge_floor) {
        merge_timestamp = *m_merge_floor;
    }
    m_merge_timestamp = merge_timestamp;
    m_env.m_logger.debug("critical level! New db->zmq merge ts: %1%").short_function(CORE_LOCATION)
        % m_merge_timestamp.to_iso_8601(true, 'T', true);
    // During the initial wait the range is not open yet: it is opened at the
    // end of the wait up to the merge timestamp that holds then.
    if (!m_initial_timer->is_waiting()) {
        m_env.m_db_data_manager.change_end_time(m_merge_timestamp);
    }
    erase_live_older_than(m_merge_timestamp);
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
        if (!m_env.m_kafka_provider.send(*taken)) {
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
    store_last_timestamp(m_env, timestamp);
    m_env.m_db_data_manager.confirm(_event);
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

libs::core::timestamp continue_from_db::get_range_start() const
{
    auto start = m_env.m_persistent_storage.get_last_timestamp();
    // Records that were queued on entry but not newer than the last delivered
    // one (a later record was confirmed first) are read back as well; the start
    // is exclusive.
    if (m_oldest_dropped_on_entry) {
        const auto before_oldest = *m_oldest_dropped_on_entry - std::chrono::milliseconds(1);
        if (!start || before_oldest < *start) {
            start = before_oldest;
        }
    }
    if (!start) {
        m_env.m_logger.error("No last delivered timestamp: nothing is read back from the database");
        return m_merge_timestamp;
    }
    return *start;
}

void continue_from_db::erase_live_older_than(libs::core::timestamp _bound)
{
    if (!m_merge_floor || *m_merge_floor < _bound) {
        m_merge_floor = _bound;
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
    m_next_mode_signal(std::make_unique<read_from_zmq>(m_env, m_next_mode_signal));
}

}  // namespace orvix
