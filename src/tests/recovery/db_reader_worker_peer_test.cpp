/*
 * Tests a database reader built on a worker thread against a real MariaDB server and a real main
 * loop. A read runs its query and decoding on the worker, hands the rows to the main loop, trims
 * them there to a page and emits either a result or a failure. The fixture has no loop thread of
 * its own, so nothing is delivered until a test pumps the loop with run_until. The cases share
 * that fixture and cover time zones, refusal while busy, failures, a killed connection, a wrong
 * password, destruction with work pending, and paging under the data manager.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/source_location.h"
#include "recovery/db_data_manager_impl.h"
#include "recovery/db_reader.h"
#include "recovery/db_reader_worker.h"
#include "delivery/event_storage_impl.h"
#include "mariadb_client/connection.h"
#include "mariadb_client/exception.h"
#include "test_peers.h"

namespace {

namespace core = orvix::libs::core;
namespace db = orvix::mariadb_client;
using orvix::db_reader;
using core::timestamp;
using namespace std::chrono_literals;

// Counts from the epoch: at(65999) is the instant that utc("1970-01-01T00:01:05.999Z") names, and
// at(0) serves the tests as a start before all their rows.
timestamp at(int64_t _milliseconds)
{
    return timestamp(std::chrono::milliseconds(_milliseconds));
}

timestamp utc(const char* _text)
{
    return timestamp(boost::string_view(_text));
}

db::connection::ptr open_connection()
{
    auto connection = db::connection::create(db::account::create("127.0.0.1", kelvane_test::mariadb_user,
                                                                 kelvane_test::mariadb_password,
                                                                 kelvane_test::mariadb_database,
                                                                 static_cast<unsigned int>(kelvane_test::mariadb_port)));
    // Set before the connection is handed out, so that every statement of its user runs with the
    // same character set.
    connection->set_charset("utf8");
    return connection;
}

// A table of "ts DATETIME(3), value" rows for one test, dropped at the end.
class test_table
{
public:
    explicit test_table(std::string _name)
        : m_connection(open_connection())
        , m_name(std::move(_name))
    {
        // A run that was cut short can leave its table behind, and CREATE TABLE would then fail.
        // The name goes into the SQL unquoted, so it has to be a plain identifier, and cases that
        // may run at once need different names.
        drop();
        m_connection->execute("CREATE TABLE " + m_name + " (ts DATETIME(3) NOT NULL, value VARCHAR(64) NOT NULL)");
    }
    ~test_table() { drop(); }

    void insert(const std::string& _ts, const std::string& _value)
    {
        m_connection->execute("INSERT INTO " + m_name + " (ts, value) VALUES (" + m_connection->quote(_ts) + ", "
                              + m_connection->quote(_value) + ")");
    }

    const std::string& name() const { return m_name; }
    db::connection& connection() { return *m_connection; }

private:
    void drop()
    {
        // The destructor calls this too, and an exception leaving a destructor ends the program.
        // When the drop fails in the constructor instead, the CREATE TABLE after it reports the
        // trouble.
        try {
            m_connection->execute("DROP TABLE IF EXISTS " + m_name);
        } catch (const std::exception&) {
        }
    }

    db::connection::ptr m_connection;
    std::string m_name;
};

// A small reader over a test table: the query and decoding on the worker
// thread, pages of `limit` rows with the trailing rows of the last timestamp
// left for the next page, results and failures on the main loop. It notes
// which threads did what.
class table_reader : public db_reader
{
public:
    // The last two parameters default to the working server; the constructor tests replace the
    // password or the port to make the connection fail.
    table_reader(std::string _table, std::size_t _limit, core::logger& _logger, core::events_loop& _main_loop,
                 core::core& _core, const std::string& _password = kelvane_test::mariadb_password,
                 unsigned int _port = static_cast<unsigned int>(kelvane_test::mariadb_port))
        : m_table(std::move(_table))
        , m_limit(_limit)
        , m_logger(_logger)
        , m_worker("127.0.0.1", kelvane_test::mariadb_user, _password, kelvane_test::mariadb_database, _port, _logger,
                   _main_loop, _core)
    {
    }

    // The result of run_in_worker_thread is passed on: true when the read was taken, false when
    // one is already running. The request is captured by value because the caller's copy may be
    // gone by the time the worker gets to it.
    bool start_reading(request_details _request) override
    {
        const auto scope = m_logger.enter_function_short(CORE_LOCATION, "");
        return m_worker.run_in_worker_thread([this, _request]() {
            m_worker_thread = std::this_thread::get_id();
            // The hook runs outside the try block of read(), so an exception from it leaves the
            // whole task and reaches the worker class, unlike a failed query, which read() turns
            // into an empty optional.
            if (before_query) {
                before_query();
            }
            auto rows = read(_request);
            // From here on the rows belong to the main loop's task. The lambda is mutable because
            // a captured value is const otherwise and could not be moved out into send_result.
            m_worker.run_in_main_thread([this, _request, rows = std::move(rows)]() mutable {
                m_main_thread = std::this_thread::get_id();
                // This comes before either send call, so a throwing hook stands for a handling
                // that breaks before any signal went out.
                if (on_main_loop) {
                    on_main_loop();
                }
                // An empty optional means that the query or the decoding failed. A query that
                // found no rows gives an empty vector instead, and that goes out as a result
                // without a next page.
                if (!rows) {
                    m_worker.send_fail();
                    return;
                }
                // page_rule shortens the rows in place, so it has to finish before they are moved.
                // As two arguments of one call the order would not be fixed.
                auto next = page_rule(*rows, _request);
                m_worker.send_result(std::move(*rows), next);
            });
            if (after_hand_back) {
                after_hand_back();
            }
        });
    }
    bool is_reading() const override { return m_worker.is_busy(); }
    std::size_t get_limit() const override { return m_limit; }
    connection do_on_request_result(request_result_signal::slot_type _slot) override
    {
        return m_worker.do_on_request_result(_slot);
    }
    connection do_on_request_fail(request_fail_signal::slot_type _slot) override
    {
        return m_worker.do_on_request_fail(_slot);
    }

    // The two thread ids are plain fields without a lock. Read them after the signal of a read has
    // arrived: the worker writes its id before it hands the rows over.
    std::thread::id worker_thread() const { return m_worker_thread; }
    std::thread::id main_thread() const { return m_main_thread; }
    // The server's id of the connection of the last query.
    uint64_t connection_id() const { return m_connection_id; }

    // Hooks of the tests, on the worker thread, then on the main loop.
    std::function<void()> before_query;
    // This one runs once the main loop's task has been queued, possibly while that task is already
    // being handled. No lock guards the hooks, so set them before start_reading and not during a
    // read.
    std::function<void()> after_hand_back;
    std::function<void()> on_main_loop;

private:
    // Runs on the worker thread and keeps database exceptions inside: they are logged and become
    // an empty optional, which the main loop turns into the fail signal.
    boost::optional<result> read(const request_details& _request)
    {
        try {
            db::connection& connection = m_worker.get_db();
            // Asked anew with each read, so a test can tell whether two reads shared a connection.
            // The cast makes the column signed, as get_signed64 reads it.
            auto id = connection.query("SELECT CAST(CONNECTION_ID() AS SIGNED) AS id");
            id->next();
            m_connection_id = static_cast<uint64_t>(id->get_signed64("id"));
            // The end is exclusive in both forms, and the flag decides about the start alone. The
            // ordering matters to page_rule, which looks for the rows of the last timestamp at the
            // back of the page.
            auto rows = connection.query("SELECT ts, value FROM " + m_table + " WHERE ts "
                                         + (_request.from_is_inclusive ? ">= " : "> ")
                                         + connection.quote(_request.from.to_iso_8601(true, 'T', true))
                                         + " AND ts < " + connection.quote(_request.to.to_iso_8601(true, 'T', true))
                                         + " ORDER BY ts LIMIT " + std::to_string(m_limit));
            result records;
            while (rows->next()) {
                records.push_back(
                    orvix::event{orvix::db_reader_worker::to_timestamp(rows->get_date_time("ts")), rows->get_string("value")});
            }
            return records;
        } catch (const std::exception&) {
            m_logger.log_exception(CORE_LOCATION);
            return boost::none;
        }
    }

    // Tells whether more rows may follow and gives the request for them, with the same end. It
    // also takes rows out of the page, so call it once per page and before the page is sent.
    boost::optional<request_details> page_rule(result& _records, const request_details& _request) const
    {
        // Fewer rows than the limit mean that the query reached the end of the range, so all of
        // them are delivered and no next page is named.
        if (_records.size() < m_limit || _records.empty()) {
            return boost::none;
        }
        // A copy rather than a reference, because the loop destroys the element it comes from.
        const timestamp last = _records.back().timestamp;
        // The limit may have cut a group of equal timestamps in two, and the next request, which
        // starts after a timestamp, could not fetch the rest of it. With a limit of 3 and rows at
        // 2, 3 and 3 ms, both 3 ms rows are taken out and the next page starts after 2 ms.
        while (!_records.empty() && _records.back().timestamp == last) {
            _records.pop_back();
        }
        return request_details{_records.back().timestamp, _request.to};
    }

    std::string m_table;
    std::size_t m_limit;
    core::logger& m_logger;
    std::thread::id m_worker_thread;
    std::thread::id m_main_thread;
    // Atomic since the worker writes it while the test's thread may read it. The zero means that
    // no query has run yet.
    std::atomic<uint64_t> m_connection_id{0};
    // Last: destroyed first, waiting for a query in progress.
    orvix::db_reader_worker m_worker;
};

class db_reader_test : public ::testing::Test
{
protected:
    // Runs the main loop on this thread until the condition holds (bounded).
    bool run_until(const std::function<bool()>& _condition)
    {
        // The steady clock is used because a change of the system time must not shorten or stretch
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!_condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "timed out waiting on the main loop";
                return false;
            }
            try {
                // Runs at most one handler and waits at most 50 ms, so the condition and the
                // deadline are looked at again even when the loop has nothing to do.
                m_loop->get_io_context().run_one_for(std::chrono::milliseconds(50));
            } catch (const std::exception& e) {
                // An exception thrown by a handler comes out of run_one_for. It is kept rather
                // than passed on, so that a test can go on pumping and check afterwards what
                // escaped.
                m_escaped.push_back(e.what());
            }
        }
        return true;
    }

    // Counts the signals of a reader and checks that they come on this thread.
    struct signal_counter
    {
        // The slots capture this object's address, so it must stay where it was built for as long
        // as they are connected.
        signal_counter(db_reader& _reader)
        {
            result = _reader.do_on_request_result([this](db_reader::result _records, boost::optional<db_reader::request_details> _next) {
                EXPECT_EQ(std::this_thread::get_id(), test_thread);
                pages.push_back(std::move(_records));
                nexts.push_back(_next);
                // Called after the page is stored, so a hook can tell from pages.size() which page
                // it is in.
                if (on_result) {
                    on_result();
                }
            });
            fail = _reader.do_on_request_fail([this]() {
                EXPECT_EQ(std::this_thread::get_id(), test_thread);
                ++failures;
            });
        }
        int signals() const { return static_cast<int>(pages.size()) + failures; }

        const std::thread::id test_thread = std::this_thread::get_id();
        std::vector<db_reader::result> pages;
        std::vector<boost::optional<db_reader::request_details>> nexts;
        int failures = 0;
        std::function<void()> on_result;
        // The connections are declared last and so are released first, before the vectors their
        // slots write to are destroyed.
        core::scoped_connection result;
        core::scoped_connection fail;
    };

    core::logger m_logger{"kelvane", "main"};
    core::core::ptr m_core = core::core::create(m_logger);
    core::events_loop::ptr m_loop = m_core->create_events_loop("main");
    core::events_loop::work::ptr m_work = m_loop->create_work();
    std::vector<std::string> m_escaped;
};

TEST_F(db_reader_test, rows_come_back_on_the_main_loop_read_as_utc)
{
    // DATETIME values are UTC whatever the machine's zone.
    const char* old_tz = std::getenv("TZ");
    // Copied at once, because setenv may overwrite or free the text that getenv points to. The old
    // pointer is used later just to know whether the variable was set at all.
    const std::string saved_tz = old_tz != nullptr ? old_tz : "";
    // New York is five hours behind UTC in January, so reading the first row as local time would
    // give 18065999 ms instead of the 65999 expected below.
    setenv("TZ", "America/New_York", 1);
    tzset();

    test_table table("db_reader_rows");
    table.insert("1970-01-01 00:01:05.999", "a");
    table.insert("2024-03-01 10:00:00.250", "b");
    table.insert("2024-03-01 10:00:00.251", "c");
    table_reader reader(table.name(), 100, m_logger, *m_loop, *m_core);
    signal_counter counter(reader);

    // Inside the result slot the reader is free again and takes the next read.
    bool second_accepted = false;
    counter.on_result = [&]() {
        // Without this check the second page would start a third read, and so on.
        if (counter.pages.size() == 1) {
            EXPECT_FALSE(reader.is_reading());
            second_accepted = reader.start_reading({utc("2024-03-01T10:00:00.250Z"), utc("2030-01-01T00:00:00Z")});
        }
    };
    ASSERT_TRUE(reader.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    EXPECT_TRUE(reader.is_reading());
    ASSERT_TRUE(run_until([&]() { return counter.signals() == 2; }));

    EXPECT_TRUE(second_accepted);
    EXPECT_EQ(counter.failures, 0);
    ASSERT_EQ(counter.pages[0].size(), 3u);
    EXPECT_EQ(counter.pages[0][0].timestamp, at(65999));
    EXPECT_EQ(counter.pages[0][0].value, "a");
    EXPECT_EQ(counter.pages[0][1].timestamp, utc("2024-03-01T10:00:00.250Z"));
    EXPECT_EQ(counter.pages[0][2].value, "c");
    // Both bounds exclusive: only the row after 10:00:00.250.
    ASSERT_EQ(counter.pages[1].size(), 1u);
    EXPECT_EQ(counter.pages[1][0].value, "c");
    EXPECT_FALSE(reader.is_reading());

    EXPECT_NE(reader.worker_thread(), std::this_thread::get_id());
    // A default-constructed id stands for no thread, so this proves that the worker did record its
    // own.
    EXPECT_NE(reader.worker_thread(), std::thread::id());
    EXPECT_EQ(reader.main_thread(), std::this_thread::get_id());

    if (old_tz != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(db_reader_test, second_read_is_refused_while_one_runs)
{
    test_table table("db_reader_refused");
    table.insert("2024-01-01 00:00:01.000", "one");
    table_reader reader(table.name(), 100, m_logger, *m_loop, *m_core);
    signal_counter counter(reader);

    EXPECT_TRUE(reader.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    // No handler can have run between the two calls, since the test has not pumped the loop yet.
    // The first read is therefore still open, however fast its query was.
    EXPECT_FALSE(reader.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    EXPECT_TRUE(reader.is_reading());
    ASSERT_TRUE(run_until([&]() { return counter.signals() == 1; }));
    EXPECT_FALSE(reader.is_reading());

    // One more read: had the refused one run, its signal would come first.
    ASSERT_TRUE(reader.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(run_until([&]() { return counter.signals() == 2; }));
    EXPECT_EQ(counter.pages.size(), 2u);
    EXPECT_EQ(counter.failures, 0);
}

TEST_F(db_reader_test, failed_query_ends_in_the_fail_signal_and_the_next_read_works)
{
    test_table table("db_reader_fail");
    table.insert("2024-01-01 00:00:01.000", "one");
    table_reader reader("db_reader_no_such_table", 100, m_logger, *m_loop, *m_core);
    signal_counter counter(reader);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(reader.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(run_until([&]() { return counter.signals() == 1; }));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(counter.failures, 1);
    // The failure is logged, and the password must not show up in anything printed on the way.
    EXPECT_EQ(printed.find(kelvane_test::mariadb_password), std::string::npos) << printed;

    // A task that throws on the worker thread, and a handling that throws on
    // the main loop before emitting, still end their reads.
    table_reader good(table.name(), 100, m_logger, *m_loop, *m_core);
    signal_counter good_counter(good);
    // Thrown before read() is entered, so the fail signal has to come from the worker class and
    // not from the send_fail call in table_reader.
    good.before_query = []() { throw std::runtime_error("worker task broke"); };
    ASSERT_TRUE(good.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(run_until([&]() { return good_counter.signals() == 1; }));
    EXPECT_EQ(good_counter.failures, 1);
    EXPECT_FALSE(good.is_reading());

    good.before_query = nullptr;
    good.on_main_loop = []() { throw std::runtime_error("handling broke"); };
    ASSERT_TRUE(good.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(run_until([&]() { return good_counter.signals() == 2; }));
    EXPECT_EQ(good_counter.failures, 2);
    // Just the exception thrown on the main loop gets out to run_until. The one thrown on the
    // worker thread is not seen there.
    ASSERT_EQ(m_escaped.size(), 1u);
    EXPECT_NE(m_escaped[0].find("handling broke"), std::string::npos);

    good.on_main_loop = nullptr;
    ASSERT_TRUE(good.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(run_until([&]() { return good_counter.signals() == 3; }));
    ASSERT_EQ(good_counter.pages.size(), 1u);
    ASSERT_EQ(good_counter.pages[0].size(), 1u);
    EXPECT_EQ(good_counter.pages[0][0].value, "one");
}

TEST_F(db_reader_test, connection_killed_between_reads_is_opened_again)
{
    test_table table("db_reader_kill");
    table.insert("2024-01-01 00:00:01.000", "one");
    table_reader reader(table.name(), 100, m_logger, *m_loop, *m_core);
    signal_counter counter(reader);

    ASSERT_TRUE(reader.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(run_until([&]() { return counter.signals() == 1; }));
    const uint64_t first_id = reader.connection_id();
    ASSERT_NE(first_id, 0u);

    // Sent over the table's own connection, as a session other than the reader's has to do the
    // killing. The id comes from the server, recorded by the read before.
    table.connection().execute("KILL CONNECTION " + std::to_string(first_id));

    testing::internal::CaptureStderr();
    ASSERT_TRUE(reader.start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
    ASSERT_TRUE(run_until([&]() { return counter.signals() == 2; }));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(counter.failures, 0);
    ASSERT_EQ(counter.pages.size(), 2u);
    ASSERT_EQ(counter.pages[1].size(), 1u);
    EXPECT_EQ(counter.pages[1][0].value, "one");
    // A different id shows that the second read used a new session, and the failure count of zero
    // above shows that the loss was not reported as a failed read.
    EXPECT_NE(reader.connection_id(), first_id);
}

TEST_F(db_reader_test, database_that_cannot_be_reached_fails_the_constructor)
{
    testing::internal::CaptureStderr();
    // The connection is opened during construction, so an unreachable server shows up here and not
    // with the first read.
    EXPECT_THROW(table_reader("t", 100, m_logger, *m_loop, *m_core, kelvane_test::mariadb_password,
                              static_cast<unsigned int>(kelvane_test::closed_port)),
                 db::connection_exception);
    std::string printed;
    try {
        table_reader reader("t", 100, m_logger, *m_loop, *m_core, "not-the-password");
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const db::connection_exception& e) {
        // The name of the user may appear in the message, but the password may not. The printed
        // output is checked for it as well.
        EXPECT_EQ(std::string(e.what()).find("not-the-password"), std::string::npos) << e.what();
    }
    printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("not-the-password"), std::string::npos) << printed;

    // Once the database can be reached, the next attempt succeeds.
    table_reader reader("t", 100, m_logger, *m_loop, *m_core);
    EXPECT_FALSE(reader.is_reading());
}

TEST_F(db_reader_test, results_of_a_destroyed_reader_are_discarded)
{
    test_table table("db_reader_destroyed");
    table.insert("2024-01-01 00:00:01.000", "one");
    int signals = 0;

    // The result is already queued on the main loop when the reader goes.
    {
        auto reader = std::make_unique<table_reader>(table.name(), 100, m_logger, *m_loop, *m_core);
        signal_counter counter(*reader);
        std::promise<void> handed_back;
        // The promise is fulfilled after the result was queued, and the loop is not pumped in this
        // block, so the wait ends with the result queued and not yet handled.
        reader->after_hand_back = [&]() { handed_back.set_value(); };
        ASSERT_TRUE(reader->start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
        ASSERT_EQ(handed_back.get_future().wait_for(30s), std::future_status::ready);
        reader.reset();
        signals += counter.signals();
    }
    // poll runs what is ready without waiting, so the queued result is met here, with its reader
    // already gone.
    m_loop->get_io_context().poll();

    // The reader goes while its query runs: the destructor waits for it.
    std::atomic<bool> query_done{false};
    {
        auto reader = std::make_unique<table_reader>(table.name(), 100, m_logger, *m_loop, *m_core);
        signal_counter counter(*reader);
        std::promise<void> started;
        // Signalling first and sleeping half a second afterwards makes sure that the reader is
        // destroyed in the middle of its task. The sleep uses a connection of its own.
        reader->before_query = [&]() {
            started.set_value();
            open_connection()->query("SELECT SLEEP(0.5)");
        };
        reader->after_hand_back = [&]() { query_done = true; };
        ASSERT_TRUE(reader->start_reading({at(0), utc("2030-01-01T00:00:00Z")}));
        ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
        reader.reset();
        // query_done is set by the last step of the task, so finding it true straight after
        // reset() proves that the destructor waited for the task to end.
        EXPECT_TRUE(query_done);
        signals += counter.signals();
    }
    m_loop->get_io_context().poll();
    EXPECT_EQ(signals, 0);
    EXPECT_TRUE(m_escaped.empty());
}

// The data manager over a real table: every row of a range read exactly once
// across pages that share timestamps and across a moved end, including the
// row at exactly the old end; the start itself is read (records of the last
// delivered instant may not all have been delivered).
TEST_F(db_reader_test, data_manager_reads_every_row_once_across_pages_and_stretches)
{
    test_table table("db_reader_manager");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"2024-01-01 00:00:00.000", "at-start"},  // the start is read again
        {"2024-01-01 00:00:00.001", "r1"},
        {"2024-01-01 00:00:00.002", "r2"},
        {"2024-01-01 00:00:00.003", "r3a"},
        {"2024-01-01 00:00:00.003", "r3b"},
        {"2024-01-01 00:00:00.004", "r4"},
        {"2024-01-01 00:00:00.005", "r5"},
        {"2024-01-01 00:00:01.000", "at-old-end"},
        {"2024-01-01 00:00:01.500", "r6"},
        {"2024-01-01 00:00:02.000", "at-new-end"},  // delivered from the live side
    };
    for (const auto& row : rows) {
        table.insert(row.first, row.second);
    }
    // A limit of 3 cuts the pages at awkward places. From the start, at-start, r1 and r2 are read
    // and r2 is put back; after r1 come r2, r3a and r3b, and both r3 rows are put back, so the
    // pair arrives together in the page after that.
    table_reader reader(table.name(), 3, m_logger, *m_loop, *m_core);
    orvix::event_storage_impl storage(9, m_logger);
    orvix::db_data_manager_impl manager(reader, storage, m_loop->get_timers(), m_logger, std::chrono::milliseconds(2000));

    std::vector<std::string> delivered;
    core::scoped_connection connection = manager.do_on_new_data([&]() {
        // One notification can stand for several records, so the slot takes until nothing is left
        // and confirms each one.
        while (auto taken = manager.take_for_processing()) {
            delivered.push_back(taken->ev.value);
            manager.confirm(*taken);
        }
    });

    manager.reset(utc("2024-01-01T00:00:00.000Z"), utc("2024-01-01T00:00:01.000Z"));
    ASSERT_TRUE(run_until([&]() { return manager.is_done(); }));
    EXPECT_EQ(delivered, (std::vector<std::string>{"at-start", "r1", "r2", "r3a", "r3b", "r4", "r5"}));

    // The old end was exclusive, so at-old-end is still undelivered and has to come first in the
    // new stretch. at-new-end lies on the new end and stays out for the same reason.
    manager.change_end_time(utc("2024-01-01T00:00:02.000Z"));
    ASSERT_TRUE(run_until([&]() { return manager.is_done(); }));
    EXPECT_EQ(delivered,
              (std::vector<std::string>{"at-start", "r1", "r2", "r3a", "r3b", "r4", "r5", "at-old-end", "r6"}));
}

}  // namespace
