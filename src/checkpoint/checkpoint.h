#pragma once

#include <chrono>

#include <boost/optional.hpp>

#include "core/logger.h"
#include "core/timers.h"
#include "core/timestamp.h"
#include "checkpoint/persistent_storage.h"

namespace orvix {

// The last delivered timestamp of a mode, kept in the persistent storage: a
// restart reads the database from it on, that instant included, so it must
// never pass a record that is not delivered yet. It is the oldest timestamp of
// the records still pending (queued or in processing) in the mode's active
// storage, but never later than the newest delivered one; it may move back
// (a late record, a failed one), and it is written only when it changes.
//
// A move back is written at once: until it is, the stored value would pass a
// record not yet delivered. A move forward may wait: a stored value behind
// the truth only means more records delivered twice after a crash. Forward
// moves are gathered and written at most once per write delay (a Redis round
// trip per confirm would cost the main loop more than the confirm itself, and
// thousands of them after a broker hiccup would hold it up for long), and the
// value still waiting is written when the checkpoint goes (a mode change, a
// stop) or by flush() before a mode hands over.
//
// Records stamped later than the local clock plus a tolerance (a source with
// a wrong clock) never move it: such a value would make every later restart
// read an empty range. They are delivered all the same.
class checkpoint
{
public:
    // How far a record may lie ahead of the local clock (clock skew between
    // the locating system and this host) and still count.
    static constexpr std::chrono::seconds clock_tolerance{10};
    // How long a forward move may wait before it is written.
    static constexpr std::chrono::milliseconds write_delay{100};

    // Starts from the stored value, unless that value itself lies ahead of
    // the local clock.
    checkpoint(persistent_storage& _persistent_storage, libs::core::timers_manager& _timers_manager,
               libs::core::logger& _logger);
    // Writes a forward move that is still waiting.
    ~checkpoint();

    checkpoint(const checkpoint&) = delete;
    checkpoint& operator=(const checkpoint&) = delete;

    // Timestamps later than this lie ahead of the local clock.
    libs::core::timestamp get_clock_bound() const;

    // A record was delivered (Kafka confirmed it). One stamped ahead of the
    // clock is left out, with a warning once per run of such records.
    void on_delivered(libs::core::timestamp _timestamp);

    // Nothing from this instant on may count as delivered any more (records of
    // it are going to be read again).
    void hold_at(libs::core::timestamp _timestamp);

    // Stores the value that follows from the active storage's oldest pending
    // record, when it differs from the stored one: at once when it moves back
    // (or nothing is stored yet), within the write delay when it moves
    // forward. A failed write is logged (once for a run of failures): Kafka
    // has the records whatever Redis says.
    void update(const boost::optional<libs::core::timestamp>& _oldest_pending);

    // Writes a forward move that is still waiting, at once.
    void flush();

private:
    void write(libs::core::timestamp _value);

    persistent_storage& m_persistent_storage;
    libs::core::timers_manager& m_timers_manager;
    libs::core::logger& m_logger;
    // The newest delivered timestamp, or a stored value that is known to be
    // safe; none before anything has been delivered or stored.
    boost::optional<libs::core::timestamp> m_newest_delivered;
    // Whether the last delivered record lay ahead of the clock.
    bool m_ahead_of_clock = false;
    // Whether the last write to the persistent storage failed.
    bool m_store_failing = false;
    // A forward move not written yet, and the timer that writes it.
    boost::optional<libs::core::timestamp> m_unwritten;
    libs::core::timer::ptr m_write_timer;
};

}  // namespace orvix
