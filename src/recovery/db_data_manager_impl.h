#pragma once

#include <chrono>

#include <boost/optional.hpp>
#include <boost/signals2.hpp>

#include "core/logger.h"
#include "core/signals.h"
#include "core/timers.h"
#include "core/timestamp.h"
#include "recovery/db_data_manager.h"
#include "recovery/db_reader.h"
#include "delivery/event_storage.h"

namespace orvix {

// A row may reach its table as late as the allowed record delay after its
// stamp (the locating system writes a row when it publishes the record), so a
// page that reaches a stamp is read only once the local clock has passed that
// stamp by the delay: a page read earlier could miss a row that is still on
// its way, while its live copy is dropped as covered by the database. Where
// the end of the range is that recent (a merge timestamp ahead of the clock,
// or one moved up to the live queue), what is old enough is read at once and
// the rest in steps as the clock moves on.
class db_data_manager_impl : public db_data_manager
{
public:
    using new_data_signal = boost::signals2::signal<void()>;

    // The least stretch of time that a read waits for when the range's end is
    // not old enough yet: reading whatever has just become old enough would
    // be a query every few milliseconds.
    static constexpr std::chrono::seconds delay_step{1};

    // Throws check_failed_exception when the storage cannot hold three pages
    // of the reader.
    db_data_manager_impl(db_reader& _db_reader, event_storage& _event_storage,
                         libs::core::timers_manager& _timers_manager, libs::core::logger& _logger,
                         std::chrono::milliseconds _max_record_delay);

    connection do_on_new_data(new_data_signal::slot_type _slot) override;
    void reset(libs::core::timestamp _start, libs::core::timestamp _end) override;
    void change_end_time(libs::core::timestamp _end) override;
    void confirm(event_in_processing _event) override;
    boost::optional<const event_in_processing> take_for_processing() override;
    void return_to_unsent(id _key) override;
    bool is_done() const override;
    boost::optional<libs::core::timestamp> get_oldest_pending() const override;

private:
    // The one place that starts a read: while a range is open and the storage
    // has room for a whole page, up to what the record delay allows.
    void start_request();
    void on_db_request_result(db_reader::result _records, boost::optional<db_reader::request_details> _next);
    void on_db_request_fail();

    // Where the next page request starts.
    libs::core::timestamp m_start_time;
    // Whether a record at exactly m_start_time is still to be read: true for
    // the start given to reset and when m_start_time is the exclusive end of
    // a stretch already read; false after a full page, whose last instant the
    // page holds whole.
    bool m_start_is_inclusive = false;
    // The end of the range being read (exclusive); none when no range is open.
    boost::optional<libs::core::timestamp> m_end_time;
    // The end of the read in flight, which the end of the range may have left
    // behind meanwhile; none when no read of this manager is running.
    boost::optional<libs::core::timestamp> m_running_request_end;
    db_reader& m_db_reader;
    event_storage& m_event_storage;
    libs::core::timers_manager& m_timers_manager;
    libs::core::logger& m_logger;
    const std::chrono::milliseconds m_max_record_delay;
    libs::core::timer::ptr m_retry_timer;
    // Waits for the clock to leave the record delay behind the next stretch.
    libs::core::timer::ptr m_delay_timer;
    libs::core::scoped_connection m_db_request_result_connection;
    libs::core::scoped_connection m_db_request_fail_connection;
    new_data_signal m_new_data_signal;
};

}  // namespace orvix
