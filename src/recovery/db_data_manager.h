#pragma once

#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/signals2.hpp>

#include "core/timestamp.h"
#include "records/event.h"

namespace orvix {

// The source of the records that the recovery road reads back from the
// database: it has the pipeline's reader read a time range page by page into
// a bounded storage of its own and hands the records out oldest first.
class db_data_manager : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<db_data_manager>;
    using connection = boost::signals2::connection;

    virtual ~db_data_manager() = default;

    // Fires after every page that the reader delivered.
    virtual connection do_on_new_data(boost::signals2::signal<void()>::slot_type _slot) = 0;

    // Empties the storage and reads the range from `_start` (inclusive: the
    // last delivered instant may hold records that were not delivered) to
    // `_end` (exclusive). No read of the reader may be running.
    virtual void reset(libs::core::timestamp _start, libs::core::timestamp _end) = 0;

    // Moves the end of the range; a finished range is opened again from where
    // it ended, that instant included, so that every record up to the new end
    // is read exactly once.
    virtual void change_end_time(libs::core::timestamp _end) = 0;

    // The record was delivered.
    virtual void confirm(event_in_processing _event) = 0;

    // The oldest queued record, for sending; none when nothing is queued.
    virtual boost::optional<const event_in_processing> take_for_processing() = 0;

    // The delivery of the record failed: it is queued again.
    virtual void return_to_unsent(id _key) = 0;

    // No range is open and nothing is queued or in processing.
    virtual bool is_done() const = 0;

    // The timestamp of the oldest record read and not yet confirmed (queued or
    // in processing); none when there is none. What is still to be read is
    // newer than every record read so far.
    virtual boost::optional<libs::core::timestamp> get_oldest_pending() const = 0;
};

}  // namespace orvix
