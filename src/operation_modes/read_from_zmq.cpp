/*
 * Keeps live records flowing to Kafka and the checkpoint following them. Non-critical new events,
 * confirmations and the retry timer all end in send_data, which drains the queue until a send is
 * refused. This mode erases a record only when it is confirmed or dropped; a failed or refused one
 * goes back to the unsent ones for a later try.
 */
#include "operation_modes/read_from_zmq.h"

#include <chrono>
#include <utility>

#include "core/source_location.h"
#include "operation_modes/wait_for_kafka.h"

namespace orvix {

read_from_zmq::read_from_zmq(dispatcher_environment _env, next_mode_signal _next_mode_signal)
    : m_env(_env)
    , m_next_mode_signal(std::move(_next_mode_signal))
    , m_checkpoint(m_env.m_persistent_storage, m_env.m_timers_manager, m_env.m_logger,
                   m_env.m_max_record_delay)
{
    const auto scope = m_env.m_logger.enter_scope("entering normal zmq mode");
    send_data();
}

void read_from_zmq::send_data()
{
    while (const auto taken = m_env.m_event_storage.take_for_processing()) {
        if (m_env.m_kafka_provider.send(*taken) == kafka_provider::send_result::sent) {
            continue;
        }
        m_env.m_logger.debug("not ok").short_function(CORE_LOCATION);
        // Put back before waiting, so that a later take can find it; the loop stops here so that
        // younger records do not overtake it.
        m_env.m_event_storage.return_to_unsent(taken->key);
        wait_and_send_data();
        return;
    }
}

void read_from_zmq::wait_and_send_data()
{
    m_retry_timer = m_env.m_timers_manager.create_timer(
        std::chrono::seconds(1), "wait between requests", [this](libs::core::timer::time_point) { send_data(); },
        libs::core::source_location());
}

void read_from_zmq::on_new_event(bool _critical_level)
{
    // A record older than every pending one (a late one) moves the last
    // delivered timestamp back.
    m_checkpoint.update(m_env.m_event_storage.get_oldest_pending());
    if (!_critical_level) {
        send_data();
        return;
    }
    m_env.m_logger.debug("critical_level!").short_function(CORE_LOCATION);
    // The record that raised the level stays queued: wait_for_kafka decides
    // what is still sent from the live side. It starts from the stored value.
    m_checkpoint.hand_over();
    m_next_mode_signal(std::make_unique<wait_for_kafka>(m_env, m_next_mode_signal));
}

void read_from_zmq::on_confirm(event_in_processing _event)
{
    const auto timestamp = _event.ev.timestamp;
    m_env.m_logger.debug("ts: %1%").short_function(CORE_LOCATION) % timestamp;
    m_checkpoint.on_delivered(timestamp);
    // Erased first, so that the oldest pending record read next is no longer this one and the
    // checkpoint can move past it.
    m_env.m_event_storage.erase(_event.key);
    m_checkpoint.update(m_env.m_event_storage.get_oldest_pending());
    send_data();
}

void read_from_zmq::on_error(event_in_processing _event)
{
    const auto scope = m_env.m_logger.enter_function_short(CORE_LOCATION, "");
    m_env.m_event_storage.return_to_unsent(_event.key);
    wait_and_send_data();
}

void read_from_zmq::on_drop(event_in_processing _event)
{
    m_env.m_event_storage.erase(_event.key);
    // The dropped record was not delivered, so on_delivered is not called, yet it must no longer
    // hold the checkpoint back.
    m_checkpoint.update(m_env.m_event_storage.get_oldest_pending());
}

}  // namespace orvix
