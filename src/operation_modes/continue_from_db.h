#pragma once

#include <boost/optional.hpp>

#include "core/signals.h"
#include "core/timers.h"
#include "core/timestamp.h"
#include "checkpoint/checkpoint.h"
#include "operation_modes/operation_mode.h"

namespace orvix {

// Recovery: the live storage is emptied, and after an initial wait of 10
// seconds the records from the last delivered timestamp up to a merge
// timestamp are read back from the database and delivered, while new live
// records queue up. Once the database range is exhausted and delivered, the
// live records older than the merge timestamp are dropped and read_from_zmq
// sends the rest; a record at exactly the merge timestamp comes from the live
// side.
class continue_from_db : public operation_mode
{
public:
    // Empties the live storage, fixes the merge timestamp 5 seconds ahead and
    // starts the initial wait.
    continue_from_db(dispatcher_environment _env, next_mode_signal _next_mode_signal);

    void on_new_event(bool _critical_level) override;
    void on_confirm(event_in_processing _event) override;
    void on_error(event_in_processing _event) override;
    void on_drop(event_in_processing _event) override;

private:
    // The end of the initial wait: the database range is opened.
    void on_initial_wait_over();
    void on_new_data_in_db();
    // Sends queued database records, oldest first, until none is left or a
    // send is refused.
    void send_data();
    // Sends again after 1 second.
    void wait_and_send_data();
    // Where the database range starts (inclusive); none without a last
    // delivered timestamp.
    boost::optional<libs::core::timestamp> get_range_start() const;
    // Drops the live records older than the bound, remembering that the
    // database range must reach it (and, before the range opens, start at the
    // oldest of them).
    void erase_live_older_than(libs::core::timestamp _bound);
    // Hands over to read_from_zmq once the initial wait is over and the
    // database data manager is done; only once.
    void change_mode_if_done();
    // Says once per recovery that the live queue has filled up again before
    // the clock passed the last overflow's merge timestamp by the record
    // delay: the database range never reaches the merge timestamp then, and
    // the recovery cannot hand back while the rate lasts.
    void warn_if_queue_shorter_than_delay();

    dispatcher_environment m_env;
    next_mode_signal m_next_mode_signal;
    libs::core::timestamp m_merge_timestamp;
    libs::core::timer::ptr m_initial_timer;
    libs::core::timer::ptr m_retry_timer;
    libs::core::scoped_connection m_new_data_in_db_connection;
    // The merge timestamp never goes below this: live records older than it
    // have been dropped, so the database range has to reach it. None while
    // nothing has been dropped.
    boost::optional<libs::core::timestamp> m_merge_floor;
    // The oldest live record dropped before the database range opened; the
    // range starts at it when it is older than the last delivered timestamp.
    boost::optional<libs::core::timestamp> m_oldest_dropped;
    bool m_range_open = false;
    bool m_handed_over = false;
    // Whether a critical level has moved the merge timestamp (rather than
    // the entry having fixed it).
    bool m_merge_moved = false;
    bool m_short_queue_reported = false;
    // Follows the database records; the live records kept for read_from_zmq
    // are newer than every one of them.
    checkpoint m_checkpoint;
};

}  // namespace orvix
