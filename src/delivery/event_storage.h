#pragma once

#include <cstddef>
#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/signals2.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/timestamp.h"
#include "records/event.h"

namespace orvix {

// A bounded queue of records in timestamp order. A record taken for sending
// stays in the storage, in processing, until its delivery report has been
// handled: then it is erased (delivered) or returned to the queue (failed).
class event_storage : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<event_storage>;
    using connection = boost::signals2::connection;
    // Emitted after every accepted insert; true when the storage has passed
    // its critical level. The storage and its slots live on the main loop's
    // thread, so the signal takes no lock on its hot path (every record).
    using new_event_signal =
        boost::signals2::signal_type<void(bool critical_level),
                                     boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    virtual ~event_storage() = default;

    virtual connection do_on_new_event(new_event_signal::slot_type _slot) = 0;

    // False when the storage is full (the record is not taken).
    virtual bool insert(event _event) = 0;

    // Removes every record, queued or in processing, strictly older than the bound.
    virtual void erase_older_than(libs::core::timestamp _timestamp) = 0;

    // Moves the oldest queued record into processing; none when nothing is queued.
    virtual boost::optional<const event_in_processing> take_for_processing() = 0;

    // Removes the record in processing under the key: 1, or 0 for an unknown key.
    virtual std::size_t erase(id _key) = 0;

    // Puts the record in processing under the key back at its place in the
    // queue; false for an unknown key.
    virtual bool return_to_unsent(id _key) = 0;

    virtual std::size_t get_processing_size() const = 0;

    // More than 90 % of the capacity is used (queued and in processing).
    virtual bool is_critical_level() const = 0;

    // Removes every record; the key counter goes on.
    virtual void clear() = 0;

    virtual boost::optional<const event&> get_oldest_unsent() = 0;
    virtual boost::optional<const event&> get_newest_unsent() = 0;
    // The newest queued record that is not later than the bound; none when
    // every queued record is later (or nothing is queued).
    virtual boost::optional<const event&> get_newest_unsent_until(libs::core::timestamp _bound) = 0;

    // The timestamp of the oldest record that is queued or in processing,
    // that is not delivered yet; none when the storage is empty. Constant time.
    virtual boost::optional<libs::core::timestamp> get_oldest_pending() const = 0;

    // Queued plus in-processing records.
    virtual std::size_t get_size() const = 0;
    virtual std::size_t get_max_size() const = 0;
};

}  // namespace orvix
