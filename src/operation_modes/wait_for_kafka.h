#pragma once

#include <boost/optional.hpp>

#include "core/timers.h"
#include "core/timestamp.h"
#include "checkpoint/checkpoint.h"
#include "operation_modes/operation_mode.h"

namespace orvix {

// Overflow: the live storage passed its critical level. New live records stay
// queued; the queued records up to a merge timestamp (halfway between the
// oldest and the newest queued one) are delivered, and once nothing is in
// processing and no timer of this mode is waiting, continue_from_db takes over
// and recovers the rest from the database.
class wait_for_kafka : public operation_mode
{
public:
    // Fixes the merge timestamp and starts the 5-second initial wait; sends nothing.
    wait_for_kafka(dispatcher_environment _env, next_mode_signal _next_mode_signal);

    void on_new_event(bool _critical_level) override;
    void on_confirm(event_in_processing _event) override;
    void on_error(event_in_processing _event) override;
    void on_drop(event_in_processing _event) override;

private:
    // Sends the queued records not later than the merge timestamp, oldest first.
    void send_old_events();
    // Sends them again after 1 second.
    void wait_and_send_old_events();
    // Hands over to continue_from_db once nothing is in processing and no
    // timer is waiting; only once.
    void change_mode_if_done();

    libs::core::timer::ptr m_initial_timer;
    libs::core::timer::ptr m_retry_timer;
    libs::core::timestamp m_merge_timestamp;
    dispatcher_environment m_env;
    // Cleared by the one hand-over.
    boost::optional<next_mode_signal> m_next_mode_signal;
    // Follows the live storage, whose queued records the recovery reads back
    // from the database from the stored value on.
    checkpoint m_checkpoint;
};

}  // namespace orvix
