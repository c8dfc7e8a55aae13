/*
 * Tests the readers of the positions and events tables against a real MariaDB server. Each case
 * takes a server-wide lock, creates both tables, fills them from row structs that print themselves
 * as SQL, and starts a reader. A collector on the reader's signals asks for page after page until
 * the range ends, while the fixture pumps the loop and gathers the log lines. The cases then
 * compare page sizes, next requests, the JSON text of the records and the log. They depend on a
 * full page being 10000 rows, and on company ids coming from the site context that the fixture
 * serves.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context_updater.h"
#include "core/signals.h"
#include "core/timestamp.h"
#include "records/data_builder_impl.h"
#include "recovery/db_reader.h"
#include "recovery/db_reader_events_impl.h"
#include "recovery/db_reader_positions_impl.h"
#include "mariadb_client/connection.h"
#include "mariadb_client/exception.h"
#include "support/site_context.h"
#include "test_peers.h"

namespace {

namespace core = orvix::libs::core;
namespace db = orvix::mariadb_client;
using orvix::db_reader;
using core::timestamp;
using kelvane_test::site_object;
using namespace std::chrono_literals;

timestamp utc(const char* _text)
{
    return timestamp(boost::string_view(_text));
}

const timestamp base = utc("2024-03-01T10:00:00.000Z");

db::connection::ptr open_connection()
{
    auto connection = db::connection::create(db::account::create(
        "127.0.0.1", kelvane_test::mariadb_user, kelvane_test::mariadb_password, kelvane_test::mariadb_database,
        static_cast<unsigned int>(kelvane_test::mariadb_port)));
    // The tests write and read text beyond ASCII, such as the name with an umlaut in the events
    // case, so the character set is fixed before the first statement.
    connection->set_charset("utf8");
    return connection;
}

// The readers read fixed table names, and ctest runs the cases of this
// program at once, each in a process of its own: a case holds the server's
// named lock on the two tables while it uses them.
class reader_tables
{
public:
    // Two sessions are opened: one does nothing but hold the lock, the other does the work. A test
    // can therefore change settings or tables on the working connection without touching the lock.
    reader_tables()
        : m_lock(open_connection())
        , m_db(open_connection())
    {
        // GET_LOCK waits up to 600 seconds and gives 1 when the lock is held, 0 on a timeout and
        // NULL on an error. When the constructor throws, its members are still destroyed, which
        // closes both connections.
        auto locked = m_lock->query("SELECT GET_LOCK('kelvane_test.reader_tables', 600) AS locked");
        if (!locked->next() || locked->get_signed32("locked") != 1) {
            throw std::runtime_error("could not lock the reader tables");
        }
        // Done under the lock, so these can just be leftovers of an earlier run and not the tables
        // of a case still at work.
        drop();
        m_db->execute(
            "CREATE TABLE positions_raw (id INT AUTO_INCREMENT PRIMARY KEY, x INT NULL, y INT NULL, z INT NULL, "
            "ts DATETIME(3) NOT NULL, area_uid VARCHAR(64) NULL, type VARCHAR(32) NULL, mac_address VARCHAR(32) NULL, "
            "trackable_uid VARCHAR(64) NULL, project_uid VARCHAR(64) NULL, slvr_mode VARCHAR(16) NULL, "
            "inactive TINYINT NULL, fom SMALLINT NULL, INDEX (ts)) CHARACTER SET utf8mb4");
        // Events are paged by created_at, so that column carries the index here, while
        // positions_raw has its index on ts.
        m_db->execute(
            "CREATE TABLE external_events (id INT AUTO_INCREMENT PRIMARY KEY, object_uid VARCHAR(64) NULL, "
            "object_name VARCHAR(128) NULL, mac_address VARCHAR(32) NULL, event_info TEXT NULL, "
            "event_type VARCHAR(16) NULL, ts DATETIME(3) NULL, created_at DATETIME(3) NULL, "
            "project_uid VARCHAR(64) NULL, INDEX (created_at)) CHARACTER SET utf8mb4");
    }

    ~reader_tables()
    {
        // The tables go before the lock does. In the other order the next case could create its
        // tables and lose them to this drop.
        drop();
        try {
            // The server frees a named lock when its session ends, so a failure here can be
            // ignored: the connection closes right after.
            m_lock->query("SELECT RELEASE_LOCK('kelvane_test.reader_tables') AS released");
        } catch (const std::exception&) {
        }
    }

    // Inserts the rows (each a parenthesized list of SQL values) a thousand
    // at a time.
    void insert(const std::string& _table, const std::string& _columns, const std::vector<std::string>& _rows)
    {
        // 25000 rows make 25 statements, and 9999 rows make ten, the last with 999. No rows means
        // no statement. The rows go in as they are, so their texts must already be quoted.
        for (std::size_t first = 0; first < _rows.size(); first += 1000) {
            std::string sql = "INSERT INTO " + _table + " (" + _columns + ") VALUES ";
            for (std::size_t i = first; i < std::min(_rows.size(), first + 1000); ++i) {
                // The comma depends on the first row of the batch, not of the whole list, as each
                // batch begins a new VALUES list.
                sql += (i == first ? "" : ",") + _rows[i];
            }
            m_db->execute(sql);
        }
    }

    db::connection& connection() { return *m_db; }

    // An SQL value, or NULL.
    std::string value(const boost::optional<std::string>& _text) { return _text ? m_db->quote(*_text) : "NULL"; }
    // Gives the DATETIME form with a space and milliseconds, such as '2024-03-01 10:00:01.000', as
    // the columns hold UTC times without a zone.
    std::string value(timestamp _ts) { return m_db->quote(_ts.to_iso_8601(true, ' ', false)); }

private:
    void drop()
    {
        m_db->execute("DROP TABLE IF EXISTS positions_raw");
        m_db->execute("DROP TABLE IF EXISTS external_events");
    }

    // Held for the whole life of the object. It is declared before the working connection and so
    // is closed after it.
    db::connection::ptr m_lock;
    db::connection::ptr m_db;
};

const std::string position_columns =
    "ts, x, y, z, area_uid, type, mac_address, trackable_uid, project_uid, slvr_mode, inactive, fom";

// One row of positions_raw; NULL where an optional is empty.
struct position_row
{
    // Has no default, so each test sets it. The other fields describe a row that is delivered as
    // it stands, and a test changes just what it is about.
    timestamp ts;
    boost::optional<std::string> trackable_uid = std::string("tk1");
    boost::optional<std::string> area_uid = std::string("sl1");
    boost::optional<std::string> mac = std::string("aa:bb");
    boost::optional<std::string> project_uid = std::string("p-row");
    // The numeric fields are SQL text put into the statement unquoted, which lets a test write
    // NULL, a negative number or the largest value of a column.
    std::string x = "1";
    std::string y = "2";
    std::string z = "3";
    boost::optional<std::string> type;
    boost::optional<std::string> slvr_mode;
    std::string inactive = "NULL";
    std::string fom = "NULL";

    std::string sql(reader_tables& _tables) const
    {
        // The order has to match position_columns. The time must stay first, because the test of
        // unreadable times replaces everything before the first comma.
        return "(" + _tables.value(ts) + "," + x + "," + y + "," + z + "," + _tables.value(area_uid) + ","
               + _tables.value(type) + "," + _tables.value(mac) + "," + _tables.value(trackable_uid) + ","
               + _tables.value(project_uid) + "," + _tables.value(slvr_mode) + "," + inactive + "," + fom + ")";
    }
};

const std::string event_columns = "object_uid, object_name, mac_address, event_info, event_type, ts, created_at, project_uid";

struct event_row
{
    // Decides the paging and the timestamp of the record, while ts below it is the time of the
    // event itself and appears inside the JSON. The two are independent.
    timestamp created_at;
    boost::optional<timestamp> ts = base;
    boost::optional<std::string> object_uid = std::string("o1");
    boost::optional<std::string> object_name = std::string("Kran");
    boost::optional<std::string> mac = std::string("aa:bb");
    boost::optional<std::string> info = std::string(
        R"({"contact_uid":"c1","contact_name":"n","contact_mac":"cc","minimal_distance":5,"severity_level":1,"duration":2})");
    boost::optional<std::string> type = std::string("pws");
    boost::optional<std::string> project_uid = std::string("p1");

    std::string sql(reader_tables& _tables) const
    {
        // Follows the order of event_columns, where ts stands before created_at, the reverse of
        // the order of the fields.
        return "(" + _tables.value(object_uid) + "," + _tables.value(object_name) + "," + _tables.value(mac) + ","
               + _tables.value(info) + "," + _tables.value(type) + "," + (ts ? _tables.value(*ts) : "NULL") + ","
               + _tables.value(created_at) + "," + _tables.value(project_uid) + ")";
    }
};

// Collects a reader's signals; with `follow` set, a result slot asks for the
// next page at once, as the data manager does.
struct page_collector
{
    // The slots keep the address of this object and ask the reader for more, so the reader has to
    // outlive it and the object must not move. Let one collector go before connecting another: two
    // of them would both ask for the next page.
    explicit page_collector(db_reader& _reader)
        : reader(_reader)
    {
        result = _reader.do_on_request_result(
            [this](db_reader::result _records, boost::optional<db_reader::request_details> _next) {
                // Recorded before a new read is started, since the reader would be busy again
                // afterwards.
                reading_in_slot.push_back(reader.is_reading());
                pages.push_back(std::move(_records));
                nexts.push_back(_next);
                if (follow && _next) {
                    // The answer is kept and not checked here. A refused request would leave the
                    // collector waiting for a page that does not come.
                    accepted_in_slot.push_back(reader.start_reading(*_next));
                }
            });
        fail = _reader.do_on_request_fail([this]() { ++failures; });
    }

    // True after a failure, after a page that names no next one, or after the first page when the
    // collector does not follow. Before the first signal it is false, as the empty list is checked
    // before its last element is looked at.
    bool finished() const { return failures > 0 || (!nexts.empty() && !nexts.back()) || (!follow && !nexts.empty()); }

    std::vector<orvix::event> all_records() const
    {
        std::vector<orvix::event> records;
        for (const auto& page : pages) {
            records.insert(records.end(), page.begin(), page.end());
        }
        return records;
    }

    std::vector<std::size_t> sizes() const
    {
        std::vector<std::size_t> result;
        for (const auto& page : pages) {
            result.push_back(page.size());
        }
        return result;
    }

    db_reader& reader;
    bool follow = true;
    std::vector<db_reader::result> pages;
    std::vector<boost::optional<db_reader::request_details>> nexts;
    std::vector<bool> reading_in_slot;
    std::vector<bool> accepted_in_slot;
    int failures = 0;
    core::scoped_connection result;
    core::scoped_connection fail;
};

bool contains(const std::vector<std::string>& _lines, const std::string& _text)
{
    return std::any_of(_lines.begin(), _lines.end(),
                       [&](const std::string& _line) { return _line.find(_text) != std::string::npos; });
}

class db_readers_test : public ::testing::Test
{
protected:
    db_readers_test()
        : m_env("tcp://127.0.0.1:" + std::to_string(kelvane_test::closed_port))
    {
        // The ids differ on purpose: c-tk1 and c-sl1 show in a record whether the trackable object
        // or the sublocation supplied the company, and p-tk1 and p-sl1 differ from the p-row of
        // the table rows, so the source of the project can be told too.
        m_env.m_server.set_answer(
            kelvane_test::trackable_objects_path(), {200,
            kelvane_test::trackable_objects_list({
                site_object("tk1", R"("project_uid":"p-tk1","company_uid":"c-tk1")"),
                site_object("tk-no-company", R"("project_uid":"p-tk2")"),
            })});
        m_env.m_server.set_answer(
            kelvane_test::sublocations_path(), {200,
            kelvane_test::sublocations_list({site_object("sl1", R"("project_uid":"p-sl1","company_uid":"c-sl1")")})});
        // The answers above are set before this object, which uses the HTTP client, comes into
        // being.
        m_updater = std::make_unique<orvix::context_updater>(m_env.m_context, *m_env.m_http_client, *m_env.m_bus,
                                                             *m_env.m_loop, m_env.m_logger);
        m_builder = std::make_unique<orvix::data_builder_impl>(m_env.m_context, m_env.m_logger);
    }

    template <typename Reader>
    std::unique_ptr<db_reader> make_reader(unsigned int _port = static_cast<unsigned int>(kelvane_test::mariadb_port))
    {
        // Both readers take the same constructor arguments, which is why one template serves them.
        // An exception from the constructor passes through to the caller.
        return std::make_unique<Reader>("127.0.0.1", kelvane_test::mariadb_user, kelvane_test::mariadb_password,
                                        kelvane_test::mariadb_database, _port, m_env.m_logger, *m_env.m_loop,
                                        *m_env.m_core, *m_builder);
    }

    // Reads from the request on (page after page unless the collector says
    // otherwise) and gives the log lines written meanwhile.
    std::vector<std::string> read(db_reader& _reader, page_collector& _pages, db_reader::request_details _request)
    {
        // The collector must already be connected to this same reader, or no signal would reach it
        // and the wait would run out.
        return m_env.log_lines_of([&] {
            EXPECT_TRUE(_reader.start_reading(_request));
            EXPECT_TRUE(m_env.run_until([&] { return _pages.finished(); }));
        });
    }

    // Declared first, so the lock and the tables are there before anything else is built and go
    // after everything else has been destroyed.
    reader_tables m_tables;
    kelvane_test::site_context_environment m_env;
    std::unique_ptr<orvix::context_updater> m_updater;
    std::unique_ptr<orvix::data_builder> m_builder;
};

// Rows at distinct instants, a millisecond apart, inserted newest first.
std::vector<std::string> distinct_positions(reader_tables& _tables, timestamp _from, std::size_t _count)
{
    std::vector<std::string> rows;
    // The test and the decrement in one step let an unsigned counter reach 0 without wrapping. A
    // count of 0 gives no rows. Inserting backwards means that a reader cannot get the right order
    // from the order of insertion.
    for (std::size_t i = _count; i-- > 0;) {
        position_row row;
        row.ts = _from + std::chrono::milliseconds(static_cast<std::int64_t>(i));
        row.x = std::to_string(i);
        rows.push_back(row.sql(_tables));
    }
    return rows;
}

TEST_F(db_readers_test, positions_come_in_pages_in_timestamp_order)
{
    // Rows 0 to 24999 are read in pages of 10000, and a full page gives back its last instant:
    // rows 0 to 9998, then 9999 to 19997, then the 5002 rows from 19998 on, which do not fill a
    // page.
    m_tables.insert("positions_raw", position_columns, distinct_positions(m_tables, base, 25000));
    auto reader = make_reader<orvix::db_reader_positions_impl>();
    EXPECT_EQ(reader->get_limit(), 10000u);
    page_collector pages(*reader);
    // The start is exclusive, so it lies one millisecond before the first row to have that row
    // included.
    read(*reader, pages, {base - 1ms, base + 1h});

    ASSERT_EQ(pages.failures, 0);
    EXPECT_EQ(pages.sizes(), (std::vector<std::size_t>{9999, 9999, 5002}));
    // Each next page starts, exclusively, at the last record delivered.
    ASSERT_EQ(pages.nexts.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(pages.nexts[i]);
        EXPECT_EQ(pages.nexts[i]->from, pages.pages[i].back().timestamp);
        EXPECT_EQ(pages.nexts[i]->to, base + 1h);
        EXPECT_FALSE(pages.nexts[i]->from_is_inclusive);
    }
    EXPECT_FALSE(pages.nexts[2]);
    // In the result slot the reader is free, and a read started there is taken.
    EXPECT_EQ(pages.reading_in_slot, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(pages.accepted_in_slot, (std::vector<bool>{true, true}));

    const auto records = pages.all_records();
    ASSERT_EQ(records.size(), 25000u);
    // One comparison for each millisecond shows at the same time that no row is lost, doubled or
    // out of order where two pages meet.
    for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].timestamp, base + std::chrono::milliseconds(static_cast<std::int64_t>(i)));
    }
    // The text is compared as a whole, so the order of the keys and the explicit nulls count as
    // well. The project is that of the row, and the company that of the trackable object.
    EXPECT_EQ(records[1].value, R"({"area_uid":"sl1","company_uid":"c-tk1","er":null,"fom":null,"inactive":null,)"
                                R"("mac":"aa:bb","project_uid":"p-row","slvr_mode":null,"tk_uid":"tk1",)"
                                R"("ts":"2024-03-01T10:00:00.001Z","type":null,"x":1,"y":2,"z":3})");
}

TEST_F(db_readers_test, a_full_page_leaves_the_records_of_its_last_instant_to_the_next)
{
    auto rows = distinct_positions(m_tables, base, 9997);
    // The distinct rows end at 9996 ms, so 20 s puts this group behind them, as rows 9998 to 10000
    // of the range.
    const timestamp shared = base + 20s;
    for (int i = 0; i < 3; ++i) {
        position_row row;
        row.ts = shared;
        row.x = std::to_string(100 + i);
        rows.push_back(row.sql(m_tables));
    }
    for (int i = 1; i <= 5; ++i) {
        position_row row;
        row.ts = shared + std::chrono::milliseconds(i);
        rows.push_back(row.sql(m_tables));
    }
    m_tables.insert("positions_raw", position_columns, rows);
    auto reader = make_reader<orvix::db_reader_positions_impl>();
    page_collector pages(*reader);
    read(*reader, pages, {base - 1ms, base + 1h});

    // The first page reads 9997 + 3 = 10000 rows and gives back all three of the shared instant.
    // The second one reads these three again with the five after them, 8 rows in all.
    ASSERT_EQ(pages.sizes(), (std::vector<std::size_t>{9997, 8}));
    ASSERT_TRUE(pages.nexts[0]);
    // The next start is the last instant delivered, 9996 ms, and not the shared one, which an
    // exclusive start would skip.
    EXPECT_EQ(pages.nexts[0]->from, base + 9996ms);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pages.pages[1][i].timestamp, shared);
    }
    EXPECT_EQ(pages.all_records().size(), 10005u);
}

TEST_F(db_readers_test, a_full_page_at_one_instant_is_delivered_whole_and_the_next_starts_after_it)
{
    std::vector<std::string> rows;
    // Fills a page with a single instant. Giving that instant back would leave an empty page and
    // no progress, so here the reader delivers the page whole.
    for (int i = 0; i < 10000; ++i) {
        position_row row;
        row.ts = base;
        rows.push_back(row.sql(m_tables));
    }
    for (int i = 1; i <= 2; ++i) {
        position_row row;
        row.ts = base + std::chrono::milliseconds(i);
        rows.push_back(row.sql(m_tables));
    }
    m_tables.insert("positions_raw", position_columns, rows);
    auto reader = make_reader<orvix::db_reader_positions_impl>();
    page_collector pages(*reader);
    const auto lines = read(*reader, pages, {base - 1ms, base + 1h});

    ASSERT_EQ(pages.sizes(), (std::vector<std::size_t>{10000, 2}));
    ASSERT_TRUE(pages.nexts[0]);
    // The next start equals the shared instant and is exclusive, so the two later rows follow and
    // rows at base are not read a second time. The log line checked below states what that means
    // for further rows of that instant.
    EXPECT_EQ(pages.nexts[0]->from, base);
    EXPECT_FALSE(pages.nexts[0]->from_is_inclusive);
    EXPECT_TRUE(contains(lines, "a full page of 10000 rows all at 2024-03-01T10:00:00.000Z: further rows of that "
                                "instant are not read"));
}

TEST_F(db_readers_test, skipped_rows_do_not_end_the_range_early)
{
    auto rows = distinct_positions(m_tables, base, 10100);
    // Ten of the first page's rows lack their MAC address.
    for (int i = 0; i < 10; ++i) {
        position_row row;
        // At 0, 100 and so on up to 900 ms, all well inside the first page. Each shares its
        // instant with a row that does have a MAC address.
        row.ts = base + std::chrono::milliseconds(100 * i);
        row.mac = boost::none;
        rows.push_back(row.sql(m_tables));
    }
    m_tables.insert("positions_raw", position_columns, rows);
    auto reader = make_reader<orvix::db_reader_positions_impl>();
    page_collector pages(*reader);
    read(*reader, pages, {base - 1ms, base + 1h});

    // The first 10000 rows are these ten and 9990 good ones. The last good one is given back,
    // which leaves 9989, and 10100 - 9989 = 111 follow. Counting just the 9990 usable rows would
    // make the page look short and end the range there.
    EXPECT_EQ(pages.sizes(), (std::vector<std::size_t>{9989, 111}));
    EXPECT_EQ(pages.all_records().size(), 10100u);
}

TEST_F(db_readers_test, rows_whose_times_cannot_be_read_are_skipped_with_an_error_and_still_counted)
{
    // The server's default mode stores a zero date, or a zero day, which name
    // no instant; the second one lies between the bounds of a range.
    m_tables.connection().execute("SET SESSION sql_mode = ''");
    auto rows = distinct_positions(m_tables, base, 10004);
    position_row zero_day;
    zero_day.mac = std::string("zz:zz");
    const std::string zero_day_sql = zero_day.sql(m_tables);
    // The timestamp type cannot hold such a date, so the row is printed as usual and the text
    // before its first comma is replaced.
    rows.push_back("('2024-03-00 12:00:00'" + zero_day_sql.substr(zero_day_sql.find(',')));
    m_tables.insert("positions_raw", position_columns, rows);

    std::vector<std::string> events;
    for (int i = 1; i <= 2; ++i) {
        event_row row;
        row.created_at = base + std::chrono::seconds(i);
        row.object_uid = "o" + std::to_string(i);
        events.push_back(row.sql(m_tables));
    }
    m_tables.insert("external_events", event_columns, events);
    m_tables.connection().execute("INSERT INTO external_events (" + event_columns + ") VALUES "
                                  "('o3', 'Kran', 'aa:03', '{}', 'pws', '0000-00-00 00:00:00', "
                                  "'2024-03-01 10:00:03.500', 'p1'), "
                                  "('o4', 'Kran', 'aa:04', '{}', 'pws', '2024-03-01 10:00:00', "
                                  "'2024-03-00 12:00:00', 'p1')");

    // The unreadable row is one of the first page's 10000 rows: the page is
    // full, and the range goes on.
    auto positions = make_reader<orvix::db_reader_positions_impl>();
    page_collector position_pages(*positions);
    // The start is 48 hours back, 28 February at 10:00, because the zero day of March sorts
    // between the last of February and the first of March.
    const auto position_lines = read(*positions, position_pages, {base - 48h, base + 1h});
    EXPECT_EQ(position_pages.failures, 0);
    // The unreadable row comes first and takes one of the 10000 places. That leaves 9999 good
    // rows, of which the last is given back: 9998 now and 6 in the next page.
    EXPECT_EQ(position_pages.sizes(), (std::vector<std::size_t>{9998, 6}));
    EXPECT_EQ(position_pages.all_records().size(), 10004u);
    const std::string position_error =
        "Skipped a positions row whose ts cannot be read: ts '2024-03-00 12:00:00.000', mac 'zz:zz', "
        "trackable_uid 'tk1'";
    // Exactly one line is expected: the second page starts after the rows of the first and must
    // not report the same row again.
    EXPECT_EQ(std::count_if(position_lines.begin(), position_lines.end(),
                            [&](const std::string& _line) { return _line.find(position_error) != std::string::npos; }),
              1);

    auto reader = make_reader<orvix::db_reader_events_impl>();
    page_collector event_pages(*reader);
    const auto event_lines = read(*reader, event_pages, {base - 48h, base + 1h});
    EXPECT_EQ(event_pages.failures, 0);
    ASSERT_EQ(event_pages.pages.size(), 1u);
    // Four events were stored. One is skipped for its creation time and one for its event time,
    // each with a message naming the column at fault.
    ASSERT_EQ(event_pages.pages[0].size(), 2u);
    EXPECT_EQ(event_pages.pages[0][0].timestamp, base + 1s);
    EXPECT_EQ(event_pages.pages[0][1].timestamp, base + 2s);
    EXPECT_TRUE(contains(event_lines, "Skipped an events row whose created_at cannot be read: created_at "
                                      "'2024-03-00 12:00:00.000', object_uid 'o4', mac 'aa:04'"));
    EXPECT_TRUE(contains(event_lines, "Skipped an events row whose ts cannot be read: created_at "
                                      "2024-03-01T10:00:03.500Z, object_uid 'o3', mac 'aa:03', "
                                      "ts '0000-00-00 00:00:00.000'"));
}

TEST_F(db_readers_test, position_rows_become_records_column_by_column)
{
    // One row per case, a second apart, so the timestamp of a record tells which row it came from.
    // The numbers in the remarks below are indexes into this list.
    std::vector<position_row> rows(8);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].ts = base + std::chrono::seconds(static_cast<std::int64_t>(i));
    }
    // 0: every column; a negative figure of merit wraps.
    rows[0].x = "-7";
    rows[0].z = "2147483647";
    rows[0].type = std::string("uwb");
    rows[0].slvr_mode = std::string("3d");
    rows[0].inactive = "1";
    // The column is a signed SMALLINT and the record shows an unsigned 32-bit number, so -1 comes
    // out as 4294967295.
    rows[0].fom = "-1";
    // 1: optional columns NULL; 2: inactive 0 and a figure of merit.
    rows[2].inactive = "0";
    rows[2].fom = "32767";
    // 3: no MAC address: not delivered, silently.
    rows[3].mac = boost::none;
    // 4: no trackable uid: read as empty, the sublocation answers.
    rows[4].trackable_uid = boost::none;
    // 5: a listed trackable object without a company is not stored: the
    // sublocation answers.
    rows[5].trackable_uid = std::string("tk-no-company");
    // 6: neither in the context.
    rows[6].trackable_uid = std::string("tk9");
    rows[6].area_uid = std::string("sl9");
    // 7: no project: not delivered.
    rows[7].project_uid = boost::none;
    std::vector<std::string> values;
    for (const auto& row : rows) {
        values.push_back(row.sql(m_tables));
    }
    m_tables.insert("positions_raw", position_columns, values);

    auto reader = make_reader<orvix::db_reader_positions_impl>();
    page_collector pages(*reader);
    const auto lines = read(*reader, pages, {base - 1ms, base + 1h});

    ASSERT_EQ(pages.pages.size(), 1u);
    EXPECT_FALSE(pages.nexts[0]);
    const auto& records = pages.pages[0];
    // Rows 0, 1, 2, 4 and 5 remain, so from the fourth record on the index into records is one
    // less than the index into rows.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].value, R"({"area_uid":"sl1","company_uid":"c-tk1","er":null,"fom":4294967295,"inactive":true,)"
                                R"("mac":"aa:bb","project_uid":"p-row","slvr_mode":"3d","tk_uid":"tk1",)"
                                R"("ts":"2024-03-01T10:00:00.000Z","type":"uwb","x":-7,"y":2,"z":2147483647})");
    EXPECT_EQ(records[1].value, R"({"area_uid":"sl1","company_uid":"c-tk1","er":null,"fom":null,"inactive":null,)"
                                R"("mac":"aa:bb","project_uid":"p-row","slvr_mode":null,"tk_uid":"tk1",)"
                                R"("ts":"2024-03-01T10:00:01.000Z","type":null,"x":1,"y":2,"z":3})");
    EXPECT_EQ(records[2].value, R"({"area_uid":"sl1","company_uid":"c-tk1","er":null,"fom":32767,"inactive":false,)"
                                R"("mac":"aa:bb","project_uid":"p-row","slvr_mode":null,"tk_uid":"tk1",)"
                                R"("ts":"2024-03-01T10:00:02.000Z","type":null,"x":1,"y":2,"z":3})");
    EXPECT_EQ(records[3].value, R"({"area_uid":"sl1","company_uid":"c-sl1","er":null,"fom":null,"inactive":null,)"
                                R"("mac":"aa:bb","project_uid":"p-row","slvr_mode":null,"tk_uid":"",)"
                                R"("ts":"2024-03-01T10:00:04.000Z","type":null,"x":1,"y":2,"z":3})");
    EXPECT_EQ(records[3].timestamp, base + 4s);
    EXPECT_EQ(records[4].value, R"({"area_uid":"sl1","company_uid":"c-sl1","er":null,"fom":null,"inactive":null,)"
                                R"("mac":"aa:bb","project_uid":"p-row","slvr_mode":null,"tk_uid":"tk-no-company",)"
                                R"("ts":"2024-03-01T10:00:05.000Z","type":null,"x":1,"y":2,"z":3})");

    EXPECT_TRUE(contains(lines, "read_done"));
    EXPECT_TRUE(contains(lines, "has data: 1"));
    // Six, though five records are delivered. That fits the eight rows less the two without a MAC
    // address or a project, with row 6 failing later, at the lookup in the context.
    EXPECT_TRUE(contains(lines, "size: 6"));
    // The spelling is that of the log text. Correcting it here would make this check pass whatever
    // was logged.
    EXPECT_FALSE(contains(lines, "Caught exeption"));
    // The escaped bytes belong to the logged text and are compared byte for byte. Retyping the
    // word in plain letters would break the match.
    EXPECT_TRUE(contains(lines, "Neither tr\xD0\xB5rackable tk9 nor sublocation sl9 was found in the context"));
}

TEST_F(db_readers_test, the_bounds_are_exclusive_unless_the_start_is_marked_inclusive)
{
    const timestamp from = utc("2024-03-01T10:00:00.250Z");
    const timestamp to = utc("2024-03-01T10:00:01.000Z");
    std::vector<std::string> values;
    // One row on each bound and one a millisecond to either side, so a bound that is off by a
    // single step changes the result.
    for (const timestamp ts : {from - 1ms, from, from + 1ms, to - 1ms, to, to + 1ms}) {
        position_row row;
        row.ts = ts;
        values.push_back(row.sql(m_tables));
    }
    m_tables.insert("positions_raw", position_columns, values);
    auto reader = make_reader<orvix::db_reader_positions_impl>();

    auto times_of = [](const db_reader::result& _records) {
        std::vector<timestamp> times;
        for (const auto& record : _records) {
            times.push_back(record.timestamp);
        }
        return times;
    };
    {
        page_collector pages(*reader);
        read(*reader, pages, {from, to});
        ASSERT_EQ(pages.pages.size(), 1u);
        EXPECT_EQ(times_of(pages.pages[0]), (std::vector<timestamp>{from + 1ms, to - 1ms}));
    }
    {
        page_collector pages(*reader);
        // The third value is from_is_inclusive. It adds the row at the start, while the row at the
        // end stays out in both cases.
        read(*reader, pages, {from, to, true});
        ASSERT_EQ(pages.pages.size(), 1u);
        EXPECT_EQ(times_of(pages.pages[0]), (std::vector<timestamp>{from, from + 1ms, to - 1ms}));
    }
}

// The plan the server makes for a query, as EXPLAIN shows it: the access type
// and the index, of its one table.
struct query_plan
{
    std::string type;
    std::string key;
};

query_plan explain(db::connection& _db, const std::string& _query)
{
    // EXPLAIN gives one line per table of the query, and these queries have one table, so the
    // first line is enough. With no line at all both fields stay empty, and the comparisons in the
    // test fail.
    auto rows = _db.query("EXPLAIN " + _query);
    query_plan plan;
    if (rows->next()) {
        plan.type = rows->get_string("type");
        plan.key = rows->get_string("key");
    }
    return plan;
}

// A page is a range read on the index of its paging time, not a scan of the
// whole table (the cost of a page would grow with the table), and the rows at
// and beside both bounds are read or left as the bounds say.
TEST_F(db_readers_test, a_page_is_a_range_read_on_the_index_of_its_paging_time)
{
    constexpr int rows = 4000;
    std::vector<std::string> positions;
    std::vector<std::string> events;
    for (int i = 0; i < rows; ++i) {
        position_row position;
        position.ts = base + std::chrono::milliseconds(i);
        positions.push_back(position.sql(m_tables));
        event_row event;
        event.created_at = base + std::chrono::milliseconds(i);
        events.push_back(event.sql(m_tables));
    }
    m_tables.insert("positions_raw", position_columns, positions);
    m_tables.insert("external_events", event_columns, events);
    // Brings the statistics up to date that the server bases its choice of plan on, as the rows
    // were inserted a moment ago. The statement answers with a result set, so it goes through
    // query.
    m_tables.connection().query("ANALYZE TABLE positions_raw, external_events");

    // 500 ms out of 4000, an eighth of the table. For a range covering most of the rows the server
    // could well prefer a full scan, even with an index.
    const timestamp from = base + 1000ms;
    const timestamp to = base + 1500ms;
    auto positions_reader = make_reader<orvix::db_reader_positions_impl>();
    auto events_reader = make_reader<orvix::db_reader_events_impl>();
    struct table_case
    {
        const char* table;
        const char* index;
        db_reader& reader;
        std::function<std::string(const db_reader::request_details&)> query;
    };
    const std::vector<table_case> cases{
        {"positions_raw", "ts", *positions_reader,
         [&](const db_reader::request_details& _request) {
             // make_reader returns the base type, while build_query belongs to the concrete
             // reader. The cast holds because the same type was given to make_reader above.
             return static_cast<orvix::db_reader_positions_impl&>(*positions_reader)
                 .build_query(m_tables.connection(), _request);
         }},
        {"external_events", "created_at", *events_reader,
         [&](const db_reader::request_details& _request) {
             return static_cast<orvix::db_reader_events_impl&>(*events_reader)
                 .build_query(m_tables.connection(), _request);
         }},
    };
    for (const table_case& table : cases) {
        SCOPED_TRACE(table.table);
        for (const bool inclusive : {false, true}) {
            SCOPED_TRACE(inclusive ? "from inclusive" : "from exclusive");
            const db_reader::request_details request{from, to, inclusive};
            const std::string query = table.query(request);
            // Both bounds have to appear as plain values in the form of the column.
            EXPECT_NE(query.find("'2024-03-01 10:00:01.000'"), std::string::npos) << query;
            EXPECT_NE(query.find("'2024-03-01 10:00:01.500'"), std::string::npos) << query;
            const query_plan plan = explain(m_tables.connection(), query);
            EXPECT_EQ(plan.type, "range") << query;
            EXPECT_EQ(plan.key, table.index) << query;

            page_collector pages(table.reader);
            read(table.reader, pages, request);
            ASSERT_EQ(pages.pages.size(), 1u);
            const db_reader::result& records = pages.pages[0];
            // The rows are a millisecond apart: 1001 to 1499 ms are 499 rows, and an inclusive
            // start adds the one at 1000 ms. Both counts are far below the limit, so no next page
            // is named.
            ASSERT_EQ(records.size(), inclusive ? 500u : 499u);
            EXPECT_EQ(records.front().timestamp, inclusive ? from : from + 1ms);
            EXPECT_EQ(records.back().timestamp, to - 1ms);
            EXPECT_FALSE(pages.nexts[0]);
        }
    }
}

TEST_F(db_readers_test, a_failed_query_ends_in_the_fail_signal_and_the_next_read_works_again)
{
    auto reader = make_reader<orvix::db_reader_positions_impl>();
    // The reader is built before the table goes, so it is the query that fails here and not the
    // construction. The same reader serves all three parts of the test.
    m_tables.connection().execute("DROP TABLE positions_raw");
    {
        page_collector pages(*reader);
        const auto lines = read(*reader, pages, {base, base + 1h});
        EXPECT_EQ(pages.failures, 1);
        EXPECT_TRUE(pages.pages.empty());
        EXPECT_TRUE(contains(lines, "Caught exeption"));
        EXPECT_TRUE(contains(lines, "has data: 0"));
        EXPECT_FALSE(reader->is_reading());
    }

    // A column of another type than the decoding expects fails the page too.
    m_tables.connection().execute(
        "CREATE TABLE positions_raw (x BIGINT, y INT, z INT, ts DATETIME(3), area_uid TEXT, type TEXT, "
        "mac_address TEXT, trackable_uid TEXT, project_uid TEXT, slvr_mode TEXT, inactive TINYINT, fom SMALLINT)");
    // There is no column list, so the values follow the order of the CREATE TABLE just above,
    // which is not that of position_columns.
    m_tables.connection().execute("INSERT INTO positions_raw VALUES (1, 2, 3, '2024-03-01 10:00:01', 'sl1', NULL, "
                                  "'m', 'tk1', 'p', NULL, NULL, NULL)");
    {
        page_collector pages(*reader);
        read(*reader, pages, {base, base + 1h});
        // The query itself succeeds this time; it is the decoding of a BIGINT where an INT is
        // expected that fails the read. Changing the column below is all it takes for the next
        // read to succeed.
        EXPECT_EQ(pages.failures, 1);
    }

    m_tables.connection().execute("ALTER TABLE positions_raw MODIFY x INT");
    {
        page_collector pages(*reader);
        read(*reader, pages, {base, base + 1h});
        EXPECT_EQ(pages.failures, 0);
        EXPECT_EQ(pages.sizes(), std::vector<std::size_t>{1});
    }
}

TEST_F(db_readers_test, an_unreachable_database_fails_the_construction)
{
    // Each reader connects while it is being built, so a caller has to be ready for the exception
    // there and not at the first read.
    EXPECT_THROW(make_reader<orvix::db_reader_positions_impl>(static_cast<unsigned int>(kelvane_test::closed_port)),
                 db::connection_exception);
    EXPECT_THROW(make_reader<orvix::db_reader_events_impl>(static_cast<unsigned int>(kelvane_test::closed_port)),
                 db::connection_exception);
}

TEST_F(db_readers_test, events_are_read_by_creation_time_and_rebuilt)
{
    std::vector<event_row> rows(9);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Created in reverse order of their event times.
        rows[i].created_at = base + std::chrono::seconds(static_cast<std::int64_t>(i));
        // Sorting or filtering by the wrong one of the two times would turn the order round or
        // leave rows out, since all but the first event time lie before the range.
        rows[i].ts = base - std::chrono::seconds(static_cast<std::int64_t>(i));
        rows[i].object_uid = "o" + std::to_string(i);
    }
    rows[1].object_name = std::string("Gabelstapler Müller");
    // 2: another type, which the query leaves out.
    rows[2].type = std::string("alarm");
    // 3: contact data without "contact_uid".
    rows[3].info = std::string(R"({"contact_name":"n","contact_mac":"cc","minimal_distance":5,"severity_level":1,"duration":2})");
    // 4: contact data that is JSON but not an object.
    rows[4].info = std::string("[1]");
    // 5: no object name; 6: no event time; 7: not JSON.
    rows[5].object_name = boost::none;
    rows[6].ts = boost::none;
    rows[7].info = std::string("{");
    std::vector<std::string> values;
    for (const auto& row : rows) {
        values.push_back(row.sql(m_tables));
    }
    m_tables.insert("external_events", event_columns, values);

    auto reader = make_reader<orvix::db_reader_events_impl>();
    EXPECT_EQ(reader->get_limit(), 10000u);
    page_collector pages(*reader);
    // Row 0 was created exactly at base, so the start has to be inclusive for it to be read.
    const auto lines = read(*reader, pages, {base, base + 1h, true});

    ASSERT_EQ(pages.pages.size(), 1u);
    EXPECT_FALSE(pages.nexts[0]);
    const auto& records = pages.pages[0];
    // Nine rows, of which 2 is left out by the query, 5 and 6 lack a needed value, and 3, 4 and 7
    // carry contact data that cannot be used. That leaves 0, 1 and 8.
    ASSERT_EQ(records.size(), 3u);
    const char* contact = R"({"contact_mac":"cc","contact_name":"n","contact_uid":"c1","duration":2,"event_type":"pws",)"
                          R"("mac_address":"aa:bb","minimal_distance":5,)";
    EXPECT_EQ(records[0].value, contact + std::string(R"("object_name":"Kran","object_uid":"o0","project_uid":"p1",)"
                                                      R"("severity_level":1,"ts":"2024-03-01T10:00:00.000Z"})"));
    EXPECT_EQ(records[0].timestamp, base);
    EXPECT_EQ(records[1].value, contact + std::string(R"("object_name":"Gabelstapler Müller","object_uid":"o1",)"
                                                      R"("project_uid":"p1","severity_level":1,)"
                                                      R"("ts":"2024-03-01T09:59:59.000Z"})"));
    // The record bears the creation time, one second after base, although the JSON just checked
    // shows the event time, one second before it.
    EXPECT_EQ(records[1].timestamp, base + 1s);
    EXPECT_EQ(records[2].timestamp, base + 8s);

    // Six rows were passed on to be rebuilt, which fits the nine less 2, 5 and 6. The three with
    // unusable contact data fall out after that count.
    EXPECT_TRUE(contains(lines, "size: 6"));
    EXPECT_TRUE(contains(lines, "event from db: could not find 'contact_uid' in object '.data'"));
    EXPECT_TRUE(contains(lines, "event from db: Can not parse json: {, error: "));
    EXPECT_TRUE(contains(lines, "Caught exeption"));
}

TEST_F(db_readers_test, events_are_paged_like_positions)
{
    std::vector<std::string> values;
    // Gives 9999 rows at 0 to 9998 ms, so that one more row fills the first page.
    for (int i = 9999; i-- > 0;) {
        event_row row;
        row.created_at = base + std::chrono::milliseconds(i);
        values.push_back(row.sql(m_tables));
    }
    for (int i = 0; i < 4; ++i) {
        event_row row;
        // The four rows lie at 0, 0, 2 and 3 ms after the 20 s mark. The limit falls between the
        // first two, which share an instant.
        row.created_at = base + 20s + std::chrono::milliseconds(i < 2 ? 0 : i);
        values.push_back(row.sql(m_tables));
    }
    m_tables.insert("external_events", event_columns, values);
    auto reader = make_reader<orvix::db_reader_events_impl>();
    page_collector pages(*reader);
    read(*reader, pages, {base - 1ms, base + 1h});

    // The one row of the pair that fitted into the first page is given back, so the second page
    // holds both of them and the two after, 4 rows.
    ASSERT_EQ(pages.sizes(), (std::vector<std::size_t>{9999, 4}));
    ASSERT_TRUE(pages.nexts[0]);
    EXPECT_EQ(pages.nexts[0]->from, base + 9998ms);
    EXPECT_EQ(pages.pages[1][0].timestamp, base + 20s);
    EXPECT_EQ(pages.pages[1][1].timestamp, base + 20s);
}

TEST_F(db_readers_test, a_second_read_is_refused_while_one_runs_and_one_signal_follows)
{
    m_tables.insert("positions_raw", position_columns, distinct_positions(m_tables, base, 10));
    auto reader = make_reader<orvix::db_reader_positions_impl>();
    page_collector pages(*reader);
    EXPECT_TRUE(reader->start_reading({base - 1ms, base + 1h}));
    EXPECT_TRUE(reader->is_reading());
    // The loop has not been pumped since the first call, so that read is still open even if its
    // query has already finished.
    EXPECT_FALSE(reader->start_reading({base - 1ms, base + 1h}));
    EXPECT_TRUE(m_env.run_until([&] { return pages.finished(); }));
    // Waits a little longer after the first signal, so that a second one, had the refused read run
    // after all, would arrive and show in the sizes.
    m_env.run_for(200ms);
    EXPECT_EQ(pages.sizes(), std::vector<std::size_t>{10});
    EXPECT_EQ(pages.failures, 0);
}

}  // namespace
