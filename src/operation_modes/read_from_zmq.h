#pragma once

#include "core/timers.h"
#include "checkpoint/checkpoint.h"
#include "operation_modes/operation_mode.h"

namespace orvix {

// Normal operation: every live record goes to Kafka as soon as it is queued,
// oldest first; a critical level hands over to wait_for_kafka.
class read_from_zmq : public operation_mode
{
public:
    // Sends what is queued in the live storage at once.
    read_from_zmq(dispatcher_environment _env, next_mode_signal _next_mode_signal);

    void on_new_event(bool _critical_level) override;
    void on_confirm(event_in_processing _event) override;
    void on_error(event_in_processing _event) override;
    void on_drop(event_in_processing _event) override;

private:
    // Sends queued live records, oldest first, until none is left or a send is refused.
    void send_data();
    // Sends again after 1 second.
    void wait_and_send_data();

    libs::core::timer::ptr m_retry_timer;
    dispatcher_environment m_env;
    next_mode_signal m_next_mode_signal;
    // Follows the live storage.
    checkpoint m_checkpoint;
};

}  // namespace orvix
