#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/signals2.hpp>

#include "core/timestamp.h"
#include "records/event.h"

namespace orvix {

// Reads the records of a time range back from the database, one page per
// read, on a thread of its own; results come back on the main loop.
class db_reader : private boost::noncopyable
{
public:
    using ptr = std::unique_ptr<db_reader>;

    // The time range of one page request. `to` is always exclusive; `from` is
    // exclusive unless `from_is_inclusive` is set, which the data manager does
    // for a stretch that begins at the exclusive end of the stretch read before
    // it, so that a record at exactly that instant is read once. A reader's
    // query must honour the flag ("ts >= from" instead of "ts > from").
    struct request_details
    {
        libs::core::timestamp from;
        libs::core::timestamp to;
        bool from_is_inclusive = false;
    };

    using connection = boost::signals2::connection;
    // The records of one page.
    using result = std::vector<event>;
    // The records of a page and the next page to ask for; none when the
    // requested range is exhausted.
    using request_result_signal = boost::signals2::signal<void(result, boost::optional<request_details>)>;
    using request_fail_signal = boost::signals2::signal<void()>;

    virtual ~db_reader() = default;

    // Main thread. False, and nothing happens, while a read of this reader is
    // in progress; otherwise the page is read on the worker thread and exactly
    // one of the two signals follows on the main loop.
    virtual bool start_reading(request_details _request) = 0;
    virtual bool is_reading() const = 0;
    // The most rows that one page holds.
    virtual std::size_t get_limit() const = 0;

    virtual connection do_on_request_result(request_result_signal::slot_type _slot) = 0;
    virtual connection do_on_request_fail(request_fail_signal::slot_type _slot) = 0;
};

}  // namespace orvix
