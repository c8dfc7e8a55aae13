#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/timestamp.h"
#include "recovery/db_reader.h"
#include "mariadb_client/account.h"
#include "mariadb_client/connection.h"
#include "mariadb_client/date_time.h"

namespace orvix {

// The thread, events loop and database connection of one reader, and its two
// signals. A read is handed to the worker thread on the main thread, runs its
// blocking query there and hands its rows back to the main loop, where the
// reader emits its result or fail signal. At most one read is in flight.
//
// A reader holds its worker by value as its last member, so that the worker
// (which waits for a query in progress) is destroyed before anything that the
// reader's tasks use.
class db_reader_worker : private boost::noncopyable
{
public:
    // Opens the database connection at once (character set "utf8"); a server
    // that cannot be reached or refuses the account throws the client's
    // connection_exception, and no thread is started then.
    db_reader_worker(const std::string& _host, const std::string& _user, const std::string& _password,
                     const std::string& _schema, unsigned int _port, libs::core::logger& _logger,
                     libs::core::events_loop& _main_events_loop, libs::core::core& _core);
    // Main thread: waits for a query in progress; the tasks posted before
    // then do nothing, on either loop.
    ~db_reader_worker();

    db_reader::connection do_on_request_result(db_reader::request_result_signal::slot_type _slot);
    db_reader::connection do_on_request_fail(db_reader::request_fail_signal::slot_type _slot);

    // True from run_in_worker_thread until the handed-back task is about to
    // run on the main loop. Main thread only.
    bool is_busy() const;

    // Main thread: hands the task to the worker thread; false, and the task is
    // dropped, while a read is in flight. The task must end by handing its
    // result back with run_in_main_thread; if it does not (it throws, or
    // returns without doing so) the read ends with the fail signal.
    bool run_in_worker_thread(std::function<void()> _task);
    // Worker thread, from the task of run_in_worker_thread: runs the task on
    // the main loop after clearing the busy flag. The task must end in
    // send_result or send_fail; if it throws before either, the fail signal is
    // emitted and the exception goes on to the main loop.
    void run_in_main_thread(std::function<void()> _task);

    // Main thread: emit the signals.
    void send_result(db_reader::result _records, boost::optional<db_reader::request_details> _next);
    void send_fail();

    // Worker thread: the connection for the reader's query.
    mariadb_client::connection& get_db();

    // A DATETIME column value, read as UTC whatever the machine's time zone.
    static libs::core::timestamp to_timestamp(const mariadb_client::date_time& _value);
    // The instant as a bound of a query on a DATETIME column: the quoted
    // literal 'YYYY-MM-DD HH:MM:SS.mmm' (UTC, the inverse of to_timestamp).
    // The server turns this form into a DATETIME when it plans the query, so
    // the column's index serves the range; a literal with the letters T and Z
    // it cannot convert then, and it would compare every row of the table.
    static std::string to_sql_bound(mariadb_client::connection& _db, libs::core::timestamp _ts);

private:
    // What the posted tasks share with the worker: they run only while it is
    // alive, and they never touch the worker once it has been destroyed.
    struct shared_state
    {
        std::atomic<bool> m_alive{true};
        // Worker thread only: the running task has handed its result back.
        bool m_handed_back = false;
    };

    void thread_body();

    libs::core::logger& m_logger;
    libs::core::events_loop& m_main_events_loop;
    libs::core::events_loop::ptr m_worker_events_loop;
    mariadb_client::account_ref m_account;
    mariadb_client::connection_ref m_connection;
    std::thread m_worker_thread;
    bool m_thread_is_busy = false;
    // Main thread only: counts the emitted signals, to tell whether a handed-back
    // task that threw had already emitted one.
    std::uint64_t m_signals_sent = 0;
    std::shared_ptr<shared_state> m_state;
    db_reader::request_result_signal m_request_result_signal;
    db_reader::request_fail_signal m_request_fail_signal;
};

}  // namespace orvix
