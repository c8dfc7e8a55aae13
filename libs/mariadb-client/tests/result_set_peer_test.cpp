// Reading rows by column name from a real MariaDB server, with the strict type
// checks of the getters.
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "mariadb_client/connection.h"
#include "mariadb_client/exception.h"
#include "mariadb_client/result_set.h"
#include "support/test_database.h"

namespace db = orvix::mariadb_client;
using mariadb_client_test::scratch_table;

namespace {

// Reads one table of known values through the getters and checks the values, the strict match of
// types, and the errors. The fixture fills the table with three rows that the tests walk in id
// order: the low limits, the high limits, and NULL in each column but the id. Tests of errors
// compare the exception's text with what was printed to stderr, or capture the output to keep it
// out of the test log.
class mariadb_client_result_set : public testing::Test
{
protected:
    mariadb_client_result_set()
        : m_connection(mariadb_client_test::open_connection())
        // ctest runs every case in a process of its own, several at once:
        // each gets a table of its own.
        , m_table(*m_connection, "mariadb_client_values_" + std::to_string(getpid()),
                  "id INT PRIMARY KEY, x INT, inactive TINYINT, fom SMALLINT, u8 TINYINT UNSIGNED,"
                  " u16 SMALLINT UNSIGNED, u32 INT UNSIGNED, big BIGINT, ubig BIGINT UNSIGNED,"
                  " ts DATETIME(3), created_at TIMESTAMP(3) NULL, micro DATETIME(6), whole DATETIME,"
                  " mac_address VARCHAR(32), code CHAR(4), info TEXT, raw BLOB, price DECIMAL(5,2), day DATE")
    {
        // Row 1 holds the smallest value of each integer column except fom, and row 2 the largest,
        // so a getter that went through too narrow a type would show. The fractions .999 and
        // .250999 would also show any rounding.
        m_connection->execute(
            "INSERT INTO " + m_table.name() + " VALUES"
            " (1, -2147483648, -128, -1, 0, 0, 0, -9223372036854775808, 0,"
            "  '1970-01-01 00:01:05.999', '2024-03-01 10:00:00.250', '2024-03-01 10:00:00.250999',"
            "  '2024-03-01 10:00:07', 'aa:bb', 'ab', 'Zürich', 'x', 1.50, '2024-03-01'),"
            " (2, 2147483647, 127, 32767, 255, 65535, 4294967295, 9223372036854775807, 18446744073709551615,"
            "  '2024-12-31 23:59:59.001', '2038-01-19 03:14:07.999', '2024-03-01 10:00:00.000001',"
            "  '2024-03-01 10:00:07', '', 'abcd', '{\"contact_uid\": \"u1\"}', 'y', 2.00, '2024-03-02'),"
            " (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
            "  NULL, NULL, NULL, NULL, NULL, NULL)");
    }

    // The "*" gives the table's 19 columns and the alias adds a twentieth, "mac", at index 19.
    // Both names lead to the same value.
    db::result_set::ptr select_all()
    {
        return m_connection->query("SELECT *, mac_address as mac FROM " + m_table.name() + " ORDER BY id");
    }

    // Declared before m_table, which is built from it. Members are destroyed in reverse order, so
    // the table object goes while the connection object still exists.
    db::connection::ptr m_connection;
    scratch_table m_table;
};

TEST_F(mariadb_client_result_set, reads_every_supported_type_by_column_name)
{
    auto rows = select_all();
    EXPECT_EQ(rows->row_count(), 3u);
    ASSERT_EQ(rows->column_count(), 20u);
    EXPECT_EQ(rows->column_name(0), "id");
    EXPECT_EQ(rows->column_name(19), "mac");
    EXPECT_TRUE(rows->has_column("mac"));
    EXPECT_FALSE(rows->has_column("MAC"));

    ASSERT_TRUE(rows->next());
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would have
    // a wider type.
    EXPECT_EQ(rows->get_signed32("x"), -2147483647 - 1);
    EXPECT_EQ(rows->get_signed8("inactive"), -128);
    EXPECT_EQ(rows->get_signed16("fom"), -1);
    EXPECT_EQ(rows->get_unsigned8("u8"), 0);
    EXPECT_EQ(rows->get_signed64("big"), INT64_MIN);
    EXPECT_EQ(rows->get_date_time("ts"), (db::date_time{1970, 1, 1, 0, 1, 5, 999}));
    EXPECT_EQ(rows->get_date_time("created_at"), (db::date_time{2024, 3, 1, 10, 0, 0, 250}));
    // Digits finer than milliseconds are cut off, never rounded up.
    EXPECT_EQ(rows->get_date_time("micro"), (db::date_time{2024, 3, 1, 10, 0, 0, 250}));
    EXPECT_EQ(rows->get_date_time("whole"), (db::date_time{2024, 3, 1, 10, 0, 7, 0}));
    EXPECT_EQ(rows->get_string("mac"), "aa:bb");
    EXPECT_EQ(rows->get_string("mac_address"), "aa:bb");
    // The column is CHAR(4), but the server removes the padding blanks, so two characters come
    // back.
    EXPECT_EQ(rows->get_string("code"), "ab");
    EXPECT_EQ(rows->get_string("info"), "Zürich");
    EXPECT_FALSE(rows->is_null("x"));

    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->get_signed32("x"), 2147483647);
    EXPECT_EQ(rows->get_signed8("inactive"), 127);
    EXPECT_EQ(rows->get_signed16("fom"), 32767);
    EXPECT_EQ(rows->get_unsigned8("u8"), 255);
    EXPECT_EQ(rows->get_unsigned16("u16"), 65535);
    EXPECT_EQ(rows->get_unsigned32("u32"), 4294967295u);
    EXPECT_EQ(rows->get_signed64("big"), INT64_MAX);
    EXPECT_EQ(rows->get_unsigned64("ubig"), UINT64_MAX);
    EXPECT_EQ(rows->get_date_time("ts"), (db::date_time{2024, 12, 31, 23, 59, 59, 1}));
    // The stored fraction is .000001, one microsecond, which leaves 0 milliseconds.
    EXPECT_EQ(rows->get_date_time("micro"), (db::date_time{2024, 3, 1, 10, 0, 0, 0}));
    EXPECT_EQ(rows->get_string("mac"), "");
    // get_string gives the empty text for an empty value and for NULL alike; is_null is what tells
    // them apart.
    EXPECT_FALSE(rows->is_null("mac"));
    EXPECT_EQ(rows->get_string("code"), "abcd");
    EXPECT_EQ(rows->get_string("info"), "{\"contact_uid\": \"u1\"}");

    ASSERT_TRUE(rows->next());
    EXPECT_FALSE(rows->next());
    // Calling next() again after the end is allowed and keeps returning false.
    EXPECT_FALSE(rows->next());
}

TEST_F(mariadb_client_result_set, null_reads_as_empty_text_and_refuses_numbers_and_date_times)
{
    auto rows = select_all();
    // Steps over the two rows with values; the third is the one with the NULLs.
    rows->next();
    rows->next();
    ASSERT_TRUE(rows->next());
    // is_null makes no check of the type, so it also answers for raw (BLOB) and price (DECIMAL),
    // which none of the getters reads.
    for (const char* column : {"x", "inactive", "fom", "ts", "created_at", "mac", "info", "raw", "price"}) {
        EXPECT_TRUE(rows->is_null(column)) << column;
    }
    EXPECT_FALSE(rows->is_null("id"));
    EXPECT_EQ(rows->get_string("mac"), "");
    EXPECT_EQ(rows->get_string("info"), "");

    testing::internal::CaptureStderr();
    const std::function<void()> reads[] = {
        [&] { rows->get_signed32("x"); },
        [&] { rows->get_signed8("inactive"); },
        [&] { rows->get_signed16("fom"); },
        [&] { rows->get_date_time("ts"); },
    };
    // Goes with the reads above index by index; a new read needs its column here and a higher loop
    // limit. The inner quotes are part of the text searched for.
    const char* columns[] = {"\"x\"", "\"inactive\"", "\"fom\"", "\"ts\""};
    for (std::size_t i = 0; i < 4; ++i) {
        try {
            reads[i]();
            ADD_FAILURE() << "NULL was read from " << columns[i];
        } catch (const db::column_exception& e) {
            EXPECT_NE(std::string(e.what()).find(columns[i]), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("NULL"), std::string::npos) << e.what();
        }
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(mariadb_client_result_set, getter_of_another_type_names_the_column_and_both_types)
{
    struct case_t
    {
        // The column as it stands in the message; the lambda below has to read the same one.
        const char* column;
        std::function<void(db::result_set&)> read;
        const char* column_type;
        const char* read_as;
    };
    // The type decides, not the value: fom holds -1 and u8 holds 0, which would fit the types
    // asked for, yet both reads are refused. A wider getter is no substitute for the exact one.
    const case_t cases[] = {
        {"x", [](db::result_set& r) { r.get_signed16("x"); }, "INT", "SMALLINT"},
        {"fom", [](db::result_set& r) { r.get_signed32("fom"); }, "SMALLINT", "INT"},
        {"inactive", [](db::result_set& r) { r.get_signed16("inactive"); }, "TINYINT", "SMALLINT"},
        {"u8", [](db::result_set& r) { r.get_signed8("u8"); }, "TINYINT UNSIGNED", "TINYINT"},
        {"x", [](db::result_set& r) { r.get_unsigned32("x"); }, "INT", "INT UNSIGNED"},
        {"big", [](db::result_set& r) { r.get_signed32("big"); }, "BIGINT", "INT"},
        {"mac", [](db::result_set& r) { r.get_signed32("mac"); }, "VARCHAR", "INT"},
        {"x", [](db::result_set& r) { r.get_string("x"); }, "INT", "text"},
        {"ts", [](db::result_set& r) { r.get_string("ts"); }, "DATETIME", "text"},
        {"raw", [](db::result_set& r) { r.get_string("raw"); }, "BLOB", "text"},
        {"price", [](db::result_set& r) { r.get_signed32("price"); }, "DECIMAL", "INT"},
        {"day", [](db::result_set& r) { r.get_date_time("day"); }, "DATE", "DATETIME or TIMESTAMP"},
        {"info", [](db::result_set& r) { r.get_date_time("info"); }, "TEXT", "DATETIME or TIMESTAMP"},
        {"created_at", [](db::result_set& r) { r.get_signed64("created_at"); }, "TIMESTAMP", "BIGINT"},
    };
    auto rows = select_all();
    // Row 1 has no NULL, so the errors below can come only from the types.
    ASSERT_TRUE(rows->next());
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::string what;
        try {
            c.read(*rows);
            ADD_FAILURE() << c.column << " was read as " << c.read_as;
        } catch (const db::column_exception& e) {
            what = e.what();
            // The library found this error itself, without the server, so there is no error
            // number.
            EXPECT_EQ(e.error_number(), 0u);
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        // The comma belongs to the search: it keeps "INT" from matching a message that says "INT
        // UNSIGNED".
        EXPECT_NE(what.find(std::string("column \"") + c.column + "\" has type " + c.column_type + ","),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find(std::string("read as ") + c.read_as), std::string::npos) << what;
        EXPECT_NE(printed.find(what), std::string::npos) << printed;
    }
}

TEST_F(mariadb_client_result_set, unknown_or_ambiguous_column_and_missing_row_are_errors)
{
    // One capture spans the whole test, as nearly each step below prints an error.
    testing::internal::CaptureStderr();
    auto rows = select_all();
    try {
        // There is no current row until next() has been called once, and the message points to
        // that call.
        rows->get_signed32("x");
        ADD_FAILURE() << "read before the first row";
    } catch (const db::column_exception& e) {
        EXPECT_NE(std::string(e.what()).find("next()"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(rows->next());
    // A misspelled name, one in the wrong case and an empty one: each is an error rather than a
    // quiet "not NULL".
    for (const char* column : {"mac_adress", "X", ""}) {
        try {
            rows->is_null(column);
            ADD_FAILURE() << "found column \"" << column << "\"";
        } catch (const db::column_exception& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("no column \"") + column + "\""), std::string::npos)
                << e.what();
        }
    }
    // Valid indexes run from 0 to 19, so 20 is the first one past the end.
    EXPECT_THROW(rows->column_name(20), db::column_exception);
    while (rows->next()) {
    }
    // After the last row there is again no current row, so even a valid column cannot be read.
    EXPECT_THROW(rows->get_signed32("id"), db::column_exception);

    // With two columns named "a" the name fits both, and the result refuses it instead of picking
    // one. Column "b" stays readable.
    auto twice = m_connection->query("SELECT 1 AS a, 2 AS a, 3 AS b");
    ASSERT_TRUE(twice->next());
    EXPECT_THROW(twice->is_null("a"), db::column_exception);
    EXPECT_EQ(twice->get_signed32("b"), 3);
    testing::internal::GetCapturedStderr();
}

TEST_F(mariadb_client_result_set, zero_date_time_cannot_be_read)
{
    // Has to come before the INSERT, because sql_mode decides whether the server takes dates with
    // a zero month or day.
    m_connection->execute("SET SESSION sql_mode = ''");
    // "whole" is not named here and therefore becomes NULL, which the last check of this test
    // needs.
    m_connection->execute("INSERT INTO " + m_table.name() + " (id, ts, micro) VALUES (4, '0000-00-00 00:00:00', "
                          "'2024-03-00 10:00:00')");
    auto rows = m_connection->query("SELECT ts, micro, whole FROM " + m_table.name() + " WHERE id IN (1, 4) ORDER BY id");
    ASSERT_TRUE(rows->next());
    // A readable value reads the same either way.
    EXPECT_EQ(rows->try_get_date_time("ts"), rows->get_date_time("ts"));
    ASSERT_TRUE(rows->next());
    // The zero date is a value, not NULL, so the exception below comes from the date itself.
    ASSERT_FALSE(rows->is_null("ts"));
    testing::internal::CaptureStderr();
    try {
        rows->get_date_time("ts");
        ADD_FAILURE() << "the zero date was read";
    } catch (const db::column_exception& e) {
        EXPECT_NE(std::string(e.what()).find("0000-00-00 00:00:00.000"), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStderr();

    // The trying form gives none and the text, and writes nothing.
    testing::internal::CaptureStderr();
    std::string text;
    EXPECT_FALSE(rows->try_get_date_time("ts", &text));
    // The text has as many decimals as the column: three for DATETIME(3) here, six for DATETIME(6)
    // below.
    EXPECT_EQ(text, "0000-00-00 00:00:00.000");
    // A zero day alone, in an otherwise ordinary date, is enough to give none.
    EXPECT_FALSE(rows->try_get_date_time("micro", &text));
    EXPECT_EQ(text, "2024-03-00 10:00:00.000000");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // NULL is still an error.
    testing::internal::CaptureStderr();
    EXPECT_THROW(rows->try_get_date_time("whole"), db::column_exception);
    testing::internal::GetCapturedStderr();
}

TEST_F(mariadb_client_result_set, stays_readable_after_its_connection_is_gone)
{
    auto rows = select_all();
    // Closed before the first next(), so the rows read below can come only from the client's own
    // memory.
    m_connection->disconnect();
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->get_signed32("id"), 1);
    EXPECT_EQ(rows->get_string("mac"), "aa:bb");
}

}  // namespace
