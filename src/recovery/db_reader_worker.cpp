/*
 * Runs a reader's blocking work on a thread of its own and brings the outcome back to the main
 * loop. An accepted task goes to the worker loop and calls run_in_main_thread there, whose
 * follow-up emits a signal on the main loop; the busy flag covers the way between and is touched
 * on the main thread only. Both posted closures hold their own reference to the shared state, so
 * they can tell that the worker is gone without touching it.
 */
#include "recovery/db_reader_worker.h"

#include <ctime>
#include <exception>
#include <utility>

#include "core/source_location.h"

namespace orvix {

db_reader_worker::db_reader_worker(const std::string& _host, const std::string& _user, const std::string& _password,
                                   const std::string& _schema, unsigned int _port, libs::core::logger& _logger,
                                   libs::core::events_loop& _main_events_loop, libs::core::core& _core)
    : m_logger(_logger)
    , m_main_events_loop(_main_events_loop)
    , m_worker_events_loop(_core.create_events_loop("db_reader_worker"))
    , m_account(mariadb_client::account::create(_host, _user, _password, _schema, _port, std::string()))
    , m_connection(mariadb_client::connection::create(m_account))
    , m_state(std::make_shared<shared_state>())
{
    // Opens the connection: an unreachable server or a refused account throws
    // here, before the thread exists.
    m_connection->set_charset("utf8");
    // Started last, when the members that thread_body and the tasks use are in place.
    m_worker_thread = std::thread([this]() { thread_body(); });
}

db_reader_worker::~db_reader_worker()
{
    // Cleared before the loop is stopped and the thread joined, so that a task still queued finds
    // the flag down; the join then waits for one that is already running.
    m_state->m_alive = false;
    m_worker_events_loop->stop();
    if (m_worker_thread.joinable()) {
        m_worker_thread.join();
    }
}

db_reader::connection db_reader_worker::do_on_request_result(db_reader::request_result_signal::slot_type _slot)
{
    return m_request_result_signal.connect(_slot, boost::signals2::at_back);
}

db_reader::connection db_reader_worker::do_on_request_fail(db_reader::request_fail_signal::slot_type _slot)
{
    return m_request_fail_signal.connect(_slot, boost::signals2::at_back);
}

bool db_reader_worker::is_busy() const
{
    return m_thread_is_busy;
}

bool db_reader_worker::run_in_worker_thread(std::function<void()> _task)
{
    const auto scope = m_logger.enter_scope("Start reading");
    if (m_thread_is_busy) {
        return false;
    }
    m_thread_is_busy = true;
    m_worker_events_loop->post([this, state = m_state, task = std::move(_task)]() {
        if (!state->m_alive) {
            return;
        }
        state->m_handed_back = false;
        // Every accepted read ends in a signal: a task that throws (the loop
        // logs it) or forgets to hand its result back ends as a failed read.
        const auto fail_unless_handed_back = libs::core::execute_on_scope_exit([this, &state]() {
            if (state->m_handed_back) {
                return;
            }
            try {
                run_in_main_thread([this]() { send_fail(); });
            } catch (...) {
                // Nothing more can be done from a destructor.
            }
        });
        task();
    });
    return true;
}

void db_reader_worker::run_in_main_thread(std::function<void()> _task)
{
    m_state->m_handed_back = true;
    m_main_events_loop.post([this, state = m_state, task = std::move(_task)]() {
        if (!state->m_alive) {
            return;
        }
        // Cleared before the task runs, so that a listener of the signal can start the next read
        // at once instead of being refused as busy.
        m_thread_is_busy = false;
        // Compared after a throw. The handler tests m_alive first, since a listener may have
        // destroyed the worker, and m_signals_sent with it.
        const std::uint64_t signals_before = m_signals_sent;
        try {
            task();
        } catch (...) {
            // A reader's handling that throws before emitting a signal still
            // ends its read, so that whoever waits for the page asks again.
            if (state->m_alive && m_signals_sent == signals_before) {
                send_fail();
            }
            throw;
        }
    });
}

void db_reader_worker::send_result(db_reader::result _records, boost::optional<db_reader::request_details> _next)
{
    // Counted before the emission: if a listener throws, the signal still counts as sent and
    // run_in_main_thread adds no fail signal to it.
    ++m_signals_sent;
    m_request_result_signal(std::move(_records), std::move(_next));
}

void db_reader_worker::send_fail()
{
    ++m_signals_sent;
    m_request_fail_signal();
}

mariadb_client::connection& db_reader_worker::get_db()
{
    return *m_connection;
}

libs::core::timestamp db_reader_worker::to_timestamp(const mariadb_client::date_time& _value)
{
    std::tm broken_down{};
    // std::tm counts years from 1900 and months from 0: March 2024 becomes tm_year 124 and tm_mon
    // 2.
    broken_down.tm_year = static_cast<int>(_value.year) - 1900;
    broken_down.tm_mon = static_cast<int>(_value.month) - 1;
    broken_down.tm_mday = _value.day;
    broken_down.tm_hour = _value.hour;
    broken_down.tm_min = _value.minute;
    broken_down.tm_sec = _value.second;
    return libs::core::timestamp(timegm(&broken_down), _value.millisecond);
}

std::string db_reader_worker::to_sql_bound(mariadb_client::connection& _db, libs::core::timestamp _ts)
{
    return _db.quote(_ts.to_iso_8601(true, ' ', false));
}

void db_reader_worker::thread_body()
{
    // Keeps the loop running while no task is queued, until the destructor stops it.
    const auto work = m_worker_events_loop->create_work();
    m_worker_events_loop->run_catch_exceptions(CORE_LOCATION);
}

}  // namespace orvix
