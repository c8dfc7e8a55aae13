#pragma once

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

class db_data_manager_impl : public db_data_manager
{
public:
    using new_data_signal = boost::signals2::signal<void()>;

    // Throws check_failed_exception when the storage cannot hold three pages
    // of the reader.
    db_data_manager_impl(db_reader& _db_reader, event_storage& _event_storage,
                         libs::core::timers_manager& _timers_manager, libs::core::logger& _logger);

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
    // has room for a whole page.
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
    libs::core::timer::ptr m_retry_timer;
    libs::core::scoped_connection m_db_request_result_connection;
    libs::core::scoped_connection m_db_request_fail_connection;
    new_data_signal m_new_data_signal;
};

}  // namespace orvix
