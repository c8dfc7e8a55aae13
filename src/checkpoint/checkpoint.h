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
// Nor is it ever later than the local clock minus the allowed record delay: a
// record that is stamped but not in any storage yet (still with the locating
// system, in the bus socket, on the bus thread) may be older than the newest
// delivered one, and a stop or a crash then would skip it. Where this bound
// holds the value back, the value follows the clock by itself (a periodic
// refresh), so that a quiet connector stores its newest delivered timestamp
// about that delay later. The price: after a restart under load, up to that
// delay of records is delivered a second time.
//
// A move back is written at once: until it is, the stored value would pass a
// record not yet delivered. A move forward may wait: a stored value behind
// the truth only means more records delivered twice after a crash. Forward
// moves are gathered and written at most once per write delay (a Redis round
// trip per confirm would cost the main loop more than the confirm itself, and
// thousands of them after a broker hiccup would hold it up for long), and the
// value still waiting is written by hand_over() before a mode hands over.
//
// A write that fails (Redis away, a command time-out) is tried again by the
// periodic refresh, until one succeeds: a move back that never reached Redis
// would otherwise leave a newer value there for as long as nothing else is
// written (a Kafka outage, a quiet recovery). The persistent storage tells
// whether its value has reached Redis, so the next mode's checkpoint takes
// over a failed write of the previous one.
//
// At a stop (the checkpoint goes without having handed over) the value is
// stored in any case, the forward move still waiting or else the persistent
// storage's value: the next start reads it, and a Redis that restarted empty
// while nothing was written has lost the key without any failed write to
// tell. The persistent storage opens a lost connection for it at once and
// logs a value it cannot store.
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
    // How often the value is looked at again, whatever else happens: the
    // bound of the record delay moves with the clock, and a failed write is
    // tried again. A Redis that does not answer costs the main loop at most
    // the Redis client's command time-out per attempt, and the client itself
    // tries a lost connection again only seconds after one that timed out.
    static constexpr std::chrono::seconds refresh_period{1};

    // Starts from the stored value, unless that value itself lies ahead of
    // the local clock. The value is kept at least _max_record_delay behind
    // the local clock.
    checkpoint(persistent_storage& _persistent_storage, libs::core::timers_manager& _timers_manager,
               libs::core::logger& _logger, std::chrono::milliseconds _max_record_delay);
    // Stores the forward move still waiting, or else the persistent
    // storage's value again (unless the mode has handed over).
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
    // record (and from the clock), when it differs from the stored one: at
    // once when it moves back (or nothing is stored yet), within the write
    // delay when it moves forward. A failed write is logged (once for a run
    // of failures) and tried again by the refresh; the confirm that caused it
    // goes on: Kafka has the records whatever Redis says.
    void update(const boost::optional<libs::core::timestamp>& _oldest_pending);

    // Before a mode hands over: writes what is waiting, then writes nothing
    // more. A write that fails here is left to the successor's checkpoint,
    // which finds the persistent storage's value not saved and tries again.
    void hand_over();

private:
    // What the value should be now; none before anything was delivered or
    // stored.
    boost::optional<libs::core::timestamp> get_value() const;
    // The periodic refresh.
    void refresh();
    // Writes a forward move that is still waiting, at once.
    void flush();
    // Writes what flush() writes, or else the persistent storage's value
    // again when its last write failed.
    void flush_or_retry();
    void write(libs::core::timestamp _value);

    persistent_storage& m_persistent_storage;
    libs::core::timers_manager& m_timers_manager;
    libs::core::logger& m_logger;
    const std::chrono::milliseconds m_max_record_delay;
    // The newest delivered timestamp, or a stored value that is known to be
    // safe; none before anything has been delivered or stored.
    boost::optional<libs::core::timestamp> m_newest_delivered;
    // Whether the last delivered record lay ahead of the clock.
    bool m_ahead_of_clock = false;
    // Whether the last write to the persistent storage failed.
    bool m_store_failing = false;
    // The oldest pending record as the mode last told it.
    boost::optional<libs::core::timestamp> m_oldest_pending;
    // A forward move not written yet, and the timer that writes it.
    boost::optional<libs::core::timestamp> m_unwritten;
    libs::core::timer::ptr m_write_timer;
    bool m_handed_over = false;
    // Last: it goes first, before what it uses.
    libs::core::periodic_timer::ptr m_refresh_timer;
};

}  // namespace orvix
