#include "operation_modes/wait_for_kafka.h"

#include <chrono>
#include <utility>

#include "core/source_location.h"
#include "operation_modes/continue_from_db.h"

namespace orvix {

wait_for_kafka::wait_for_kafka(dispatcher_environment _env, next_mode_signal _next_mode_signal)
    : m_env(_env)
    , m_next_mode_signal(std::move(_next_mode_signal))
    , m_checkpoint(m_env.m_persistent_storage, m_env.m_timers_manager, m_env.m_logger,
                   m_env.m_max_record_delay)
{
    const auto scope = m_env.m_logger.enter_scope("overflow! Waiting for kafka!");
    const auto oldest = m_env.m_event_storage.get_oldest_unsent();
    // A record stamped ahead of the local clock would put the merge timestamp
    // past every record that is really queued: it is left out.
    const auto newest = m_env.m_event_storage.get_newest_unsent_until(m_checkpoint.get_clock_bound());
    if (oldest && newest) {
        m_merge_timestamp = libs::core::mean_timestamp(oldest->timestamp, newest->timestamp);
    } else {
        // Only built on a critical insert, so a record is queued; should every
        // record be in processing or ahead of the clock all the same, the
        // records up to now are delivered from the live side.
        m_merge_timestamp = m_env.m_timers_manager.current_timestamp();
    }
    m_env.m_logger.debug("zmq->db merge timestamp: %1%") % m_merge_timestamp;
    m_initial_timer = m_env.m_timers_manager.create_timer(
        std::chrono::seconds(5), "wait between requests",
        [this](libs::core::timer::time_point) {
            const auto timer_scope = m_env.m_logger.enter_scope("wait_for_kafka: initial timer");
            send_old_events();
        },
        libs::core::source_location());
}

void wait_for_kafka::send_old_events()
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    while (const auto taken = m_env.m_event_storage.take_for_processing()) {
        if (taken->ev.timestamp > m_merge_timestamp) {
            m_env.m_event_storage.return_to_unsent(taken->key);
            break;
        }
        if (m_env.m_kafka_provider.send(*taken) == kafka_provider::send_result::refused) {
            m_env.m_event_storage.return_to_unsent(taken->key);
            wait_and_send_old_events();
            break;
        }
    }
    change_mode_if_done();
}

void wait_for_kafka::wait_and_send_old_events()
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    m_retry_timer = m_env.m_timers_manager.create_timer(
        std::chrono::seconds(1), "wait between requests",
        [this](libs::core::timer::time_point) {
            const auto timer_scope = m_env.m_logger.enter_scope("wait_and_send_old_events: timer");
            send_old_events();
        },
        libs::core::source_location());
}

void wait_for_kafka::on_new_event(bool /*_critical_level*/)
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    // Nothing is sent, but a late record moves the last delivered timestamp
    // back: the recovery that follows reads the queued records from there.
    m_checkpoint.update(m_env.m_event_storage.get_oldest_pending());
}

void wait_for_kafka::on_confirm(event_in_processing _event)
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    const auto timestamp = _event.ev.timestamp;
    m_env.m_logger.debug("timestamp: %1%") % timestamp;
    m_checkpoint.on_delivered(timestamp);
    if (m_env.m_event_storage.erase(_event.key) == 0) {
        m_env.m_logger.debug("unknown key: %1%") % _event.key;
    }
    m_checkpoint.update(m_env.m_event_storage.get_oldest_pending());
    send_old_events();
    change_mode_if_done();
}

void wait_for_kafka::on_error(event_in_processing _event)
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    m_env.m_event_storage.return_to_unsent(_event.key);
    wait_and_send_old_events();
}

void wait_for_kafka::on_drop(event_in_processing _event)
{
    m_env.m_event_storage.erase(_event.key);
    m_checkpoint.update(m_env.m_event_storage.get_oldest_pending());
    change_mode_if_done();
}

void wait_for_kafka::change_mode_if_done()
{
    if (m_env.m_event_storage.get_processing_size() != 0 || m_initial_timer->is_waiting()
        || (m_retry_timer && m_retry_timer->is_waiting())) {
        return;
    }
    const auto scope = m_env.m_logger.enter_scope(CORE_LOCATION, "waiting is done!");
    if (m_next_mode_signal) {
        auto signal = std::move(*m_next_mode_signal);
        m_next_mode_signal = boost::none;
        // The recovery reads the database from the stored value on.
        m_checkpoint.hand_over();
        signal(std::make_unique<continue_from_db>(m_env, signal));
    }
}

}  // namespace orvix
