// The connection against a real MariaDB server: opening it through the
// character set, errors without the password, reconnection after a lost
// connection, and values made safe for SQL.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mariadb_client/connection.h"
#include "mariadb_client/exception.h"
#include "support/tcp_forwarder.h"
#include "support/test_database.h"
#include "test_peers.h"

namespace db = orvix::mariadb_client;
using mariadb_client_test::open_connection;
using mariadb_client_test::scratch_table;
using mariadb_client_test::tcp_account;

namespace {

// Drives a real server through connections that are opened, refused, killed or cut off, and checks
// which call fails and which one opens the session again. The server's connection id is the
// yardstick: a changed id proves that a new session was made, and the character set is read back
// from the server to show that it was restored. Where a loss must hit a running query, a worker
// thread blocks in that query while a second connection polls the process list for the right
// moment. Expected failures run with stderr captured, because the library prints its errors as
// well as throwing them.
std::int64_t connection_id(db::connection& _connection)
{
    // The cast makes the column a signed BIGINT, the type that get_signed64 insists on; an
    // unsigned id would be refused by the getter.
    auto rows = _connection.query("SELECT CAST(CONNECTION_ID() AS SIGNED) AS id");
    EXPECT_TRUE(rows->next());
    return rows->get_signed64("id");
}

// Reads the first column under whatever name the server gave it, so the statement needs no alias.
// The column must be of a text type, as get_string refuses numbers. A result without rows marks
// the test as failed and then throws, since there is no current row to read.
std::string single_text(db::connection& _connection, const std::string& _sql)
{
    auto rows = _connection.query(_sql);
    EXPECT_TRUE(rows->next()) << _sql;
    return rows->get_string(rows->column_name(0));
}

TEST(mariadb_client_connection, set_charset_opens_the_connection_and_survives_reconnection)
{
    auto connection = db::connection::create(tcp_account());
    EXPECT_FALSE(connection->connected());
    connection->set_charset("utf8");
    EXPECT_TRUE(connection->connected());
    EXPECT_EQ(connection->charset(), "utf8");
    // The server reports "utf8" under its full name utf8mb3, while charset() gives back the name
    // that was passed in.
    EXPECT_EQ(single_text(*connection, "SELECT @@character_set_client"), "utf8mb3");
    // Both special characters fit utf8mb3, which holds at most three bytes per character: "ü"
    // takes two and "✓" three.
    EXPECT_EQ(single_text(*connection, "SELECT " + connection->quote("Zürich ✓") + " AS t"), "Zürich ✓");

    connection->disconnect();
    EXPECT_FALSE(connection->connected());
    // The next query opens it again, with the same character set.
    EXPECT_EQ(single_text(*connection, "SELECT @@character_set_results"), "utf8mb3");
    EXPECT_TRUE(connection->connected());

    // GoogleTest allows one stderr capture at a time, so each CaptureStderr needs its
    // GetCapturedStderr before the next one starts.
    testing::internal::CaptureStderr();
    EXPECT_THROW(connection->set_charset("no-such-charset"), db::exception);
    testing::internal::GetCapturedStderr();
    // A refused name must not replace the stored one, or later reconnections would ask for a
    // character set that does not exist.
    EXPECT_EQ(connection->charset(), "utf8");
    EXPECT_EQ(single_text(*connection, "SELECT 'still usable'"), "still usable");
}

TEST(mariadb_client_connection, opens_over_the_unix_socket)
{
    // With host "localhost" and a socket path the connection goes over the socket, so the port can
    // stay 0.
    auto connection = db::connection::create(db::account::create("localhost", kelvane_test::mariadb_user,
                                                                  kelvane_test::mariadb_password,
                                                                  kelvane_test::mariadb_database, 0,
                                                                  mariadb_client_test::socket_path()));
    connection->connect();
    EXPECT_TRUE(connection->connected());
    EXPECT_EQ(single_text(*connection, "SELECT DATABASE()"), kelvane_test::mariadb_database);
}

TEST(mariadb_client_connection, refused_password_is_reported_without_the_password)
{
    // A text that occurs nowhere else, so that finding it in a message can only mean that the
    // password leaked.
    const std::string password = "Wrong-Secret-4711";
    auto connection = db::connection::create(tcp_account(password));
    testing::internal::CaptureStderr();
    std::string what;
    try {
        connection->set_charset("utf8");
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const db::connection_exception& e) {
        what = e.what();
        // 1045 is the server's "access denied" error, and 28000 is the SQLSTATE that belongs to
        // it.
        EXPECT_EQ(e.error_number(), 1045u);
        EXPECT_EQ(e.sql_state(), "28000");
    }
    // A refused login is not remembered as an open connection: the query tries to log in again and
    // is refused in the same way.
    EXPECT_THROW(connection->query("SELECT 1"), db::connection_exception);
    // The capture ends after both attempts, so the password check below covers the output of the
    // query as well.
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_NE(what.find("MariaDB Error(1045): Access denied for user"), std::string::npos) << what;
    EXPECT_NE(what.find("127.0.0.1:" + std::to_string(kelvane_test::mariadb_port)), std::string::npos) << what;
    EXPECT_NE(printed.find(what), std::string::npos) << printed;
    EXPECT_EQ(what.find(password), std::string::npos) << what;
    EXPECT_EQ(printed.find(password), std::string::npos) << printed;
    EXPECT_FALSE(connection->connected());
}

TEST(mariadb_client_connection, refused_statement_throws_and_the_connection_goes_on)
{
    auto connection = open_connection();
    struct case_t
    {
        std::string sql;
        unsigned int error_number;
    };
    // The second echoes the account's password back in the server's text.
    const std::string password = kelvane_test::mariadb_password;
    // 1064 is a syntax error and 1146 a missing table. The server quotes the table's name in its
    // message, which is how the password gets into the text that the library has to clear.
    const case_t cases[] = {
        {"SELEC 1", 1064},
        {"SELECT 1 FROM `" + password + "`", 1146},
        {"SELECT 1; SELECT 2", 1064},  // one statement per query
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::string what;
        try {
            connection->query(c.sql);
            ADD_FAILURE() << c.sql;
        } catch (const db::query_exception& e) {
            what = e.what();
            EXPECT_EQ(e.error_number(), c.error_number) << what;
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(what.find("MariaDB Error(" + std::to_string(c.error_number) + "): "), std::string::npos) << what;
        // The printed line is the exception's text followed by the operation that failed, in
        // square brackets.
        EXPECT_NE(printed.find(what + " [in orvix::mariadb_client::connection::query]"), std::string::npos)
            << printed;
        EXPECT_EQ(what.find(password), std::string::npos) << what;
        EXPECT_EQ(printed.find(password), std::string::npos) << printed;
        // A refused statement leaves the session in order, so the next case can use the same
        // connection.
        EXPECT_EQ(single_text(*connection, "SELECT 'next'"), "next");
    }
}

TEST(mariadb_client_connection, killed_connection_is_reopened_by_the_next_query)
{
    auto connection = open_connection();
    auto killer = open_connection();
    const auto first_id = connection_id(*connection);

    // KILL changes no rows, hence the 0.
    EXPECT_EQ(killer->execute("KILL CONNECTION " + std::to_string(first_id)), 0u);
    EXPECT_TRUE(connection->connected());  // nobody has noticed yet

    // The query meets the dead connection, opens a new one and runs there; the caller notices
    // nothing but the new id.
    const auto second_id = connection_id(*connection);
    EXPECT_NE(second_id, first_id);
    // A new session starts with the server's defaults, so the character set has to be applied
    // again on reopening.
    EXPECT_EQ(single_text(*connection, "SELECT @@character_set_client"), "utf8mb3");
}

TEST(mariadb_client_connection, connection_killed_during_a_query_fails_that_query_only)
{
    auto connection = open_connection();
    auto killer = open_connection();
    const auto id = connection_id(*connection);

    // The query blocks for up to a minute, so it runs on a thread of its own. Until the join the
    // main thread leaves this connection alone and works through the other one.
    std::thread worker([&] {
        testing::internal::CaptureStderr();
        // Unlike a connection found dead at the start, one lost while the statement runs gives a
        // query_exception: the statement is not sent a second time.
        EXPECT_THROW(connection->query("SELECT SLEEP(60)"), db::query_exception);
        testing::internal::GetCapturedStderr();
    });
    // Wait (bounded) until the query runs on the server, then kill its connection.
    bool killed = false;
    // At most 200 pauses of 50 ms, about 10 seconds in all.
    for (int attempt = 0; attempt < 200 && !killed; ++attempt) {
        // The INFO condition waits for the statement itself. A kill before it started would find
        // an idle connection, which the query would simply reopen, as in the test above.
        auto rows = killer->query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = "
                                  + std::to_string(id) + " AND INFO LIKE 'SELECT SLEEP%'");
        rows->next();
        if (rows->get_signed64("n") == 1) {
            killer->execute("KILL CONNECTION " + std::to_string(id));
            killed = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable,
    // which ends the process.
    EXPECT_TRUE(killed);
    worker.join();

    EXPECT_NE(connection_id(*connection), id);
}

TEST(mariadb_client_connection, connection_cut_while_the_rows_arrive_fails_the_query)
{
    // The forwarder stands between client and server, so stopping it cuts the connection without
    // the server ending the session itself.
    mariadb_client_test::tcp_forwarder server(kelvane_test::mariadb_port);
    auto connection = db::connection::create(db::account::create(
        "127.0.0.1", kelvane_test::mariadb_user, kelvane_test::mariadb_password, kelvane_test::mariadb_database,
        static_cast<unsigned int>(server.port()), ""));
    connection->connect();
    auto watcher = open_connection();
    // The id of the server's session behind the forwarder. The watcher is connected directly and
    // can still look it up after the cut.
    const auto id = connection_id(*connection);

    std::string what;
    std::thread worker([&] {
        testing::internal::CaptureStderr();
        try {
            // The first row is larger than the server's network buffer, so the
            // client already reads rows when the second one keeps the server busy.
            auto rows = connection->query("SELECT SLEEP(IF(n = 1, 0, 10)) AS s, REPEAT('x', 100000) AS pad "
                                          "FROM (SELECT 1 AS n UNION ALL SELECT 2) AS t");
            ADD_FAILURE() << "a cut result came back as " << rows->row_count() << " rows";
        } catch (const db::query_exception& e) {
            what = e.what();
        }
        testing::internal::GetCapturedStderr();
    });
    bool sleeping = false;
    for (int attempt = 0; attempt < 200 && !sleeping; ++attempt) {
        // The state "User sleep" shows that the server is busy with the second row, since the
        // first one sleeps for 0 seconds.
        auto rows = watcher->query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = "
                                   + std::to_string(id) + " AND STATE = 'User sleep'");
        rows->next();
        sleeping = rows->get_signed64("n") == 1;
        if (!sleeping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(sleeping);
    // Gives the first row time to pass through the forwarder. The second row sleeps for 10
    // seconds, so the cut still falls in the middle of the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.stop();
    worker.join();
    try {  // the server need not sleep on for a client that has gone
        // The session may already have ended, in which case the server refuses the KILL; that is
        // ignored, as it is mere tidying up.
        watcher->execute("KILL QUERY " + std::to_string(id));
    } catch (const db::exception&) {
    }
    EXPECT_NE(what.find("Lost connection"), std::string::npos) << what;
    // The message names the stage, which tells a loss among the rows from one while the statement
    // was being sent.
    EXPECT_NE(what.find("reading the result"), std::string::npos) << what;
}

TEST(mariadb_client_connection, failed_reconnection_throws_and_the_next_query_tries_again)
{
    mariadb_client_test::tcp_forwarder server(kelvane_test::mariadb_port);
    auto connection = db::connection::create(db::account::create(
        "127.0.0.1", kelvane_test::mariadb_user, kelvane_test::mariadb_password, kelvane_test::mariadb_database,
        static_cast<unsigned int>(server.port()), ""));
    connection->set_charset("utf8");
    const auto first_id = connection_id(*connection);

    server.stop();  // the connection is cut and the server cannot be reached
    testing::internal::CaptureStderr();
    std::string what;
    try {
        // The query finds the connection lost and tries to reopen it; as that fails too, the error
        // is a connection_exception and not a query_exception.
        connection->query("SELECT 1");
        ADD_FAILURE() << "queried through a stopped forwarder";
    } catch (const db::connection_exception& e) {
        what = e.what();
    }
    EXPECT_THROW(connection->query("SELECT 1"), db::connection_exception);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(what.find("(reconnecting as user '" + std::string(kelvane_test::mariadb_user) + "' at 127.0.0.1:"
                        + std::to_string(server.port())),
              std::string::npos)
        << what;
    // The message keeps both causes: why the reopening failed and, after these words, the error
    // that showed the loss.
    EXPECT_NE(what.find("after the connection was lost: Error("), std::string::npos) << what;
    EXPECT_FALSE(connection->connected());

    // The account still holds the port read above, so the forwarder has to listen on that same
    // port again.
    server.start();
    EXPECT_NE(connection_id(*connection), first_id);
    EXPECT_EQ(single_text(*connection, "SELECT @@character_set_client"), "utf8mb3");
}

TEST(mariadb_client_connection, is_usable_from_the_thread_that_takes_it_over)
{
    auto connection = open_connection();
    std::string seen;
    // The connection was opened on the main thread; the worker's first operation sets that thread
    // up for Connector/C by itself. The join comes before "seen" is read, so the two threads never
    // touch it at once.
    std::thread worker([&] { seen = single_text(*connection, "SELECT 'from the worker'"); });
    worker.join();
    EXPECT_EQ(seen, "from the worker");
}

// Values that must arrive as they are, whatever the session's sql_mode.
TEST(mariadb_client_connection, quoted_values_arrive_unchanged_in_every_sql_mode)
{
    auto connection = open_connection();
    scratch_table table(*connection, "mariadb_client_quoting", "id INT PRIMARY KEY, name VARCHAR(200) CHARACTER SET utf8mb4");
    // The length is given for the value with a zero byte (3 + 1 + 4 = 8), as a plain literal would
    // end at "nul".
    const std::string values[] = {
        "it's",
        "say \"hi\"",
        "back\\slash\\",
        "'; DROP TABLE mariadb_client_quoting; --",
        "\\'; DROP TABLE mariadb_client_quoting; --",
        "\" OR \"1\"=\"1",
        std::string("nul\0byte", 8),
        "Zürich ✓",
        "",
    };
    // NO_BACKSLASH_ESCAPES makes the backslash an ordinary character, so \' would no longer
    // protect a quote. ANSI_QUOTES, which ANSI includes, turns double quotes into marks around
    // identifiers.
    for (const char* mode : {"DEFAULT", "'NO_BACKSLASH_ESCAPES'", "'ANSI_QUOTES'", "'ANSI'"}) {
        SCOPED_TRACE(mode);
        connection->execute(std::string("SET SESSION sql_mode = ") + mode);
        // Empties the table so that the ids can start from 1 again in each mode.
        connection->execute("DELETE FROM mariadb_client_quoting");
        int id = 0;
        for (const auto& value : values) {
            EXPECT_EQ(connection->execute("INSERT INTO mariadb_client_quoting VALUES (" + std::to_string(++id) + ", "
                                          + connection->quote(value) + ")"),
                      1u);
        }
        auto rows = connection->query("SELECT name FROM mariadb_client_quoting ORDER BY id");
        for (const auto& value : values) {
            ASSERT_TRUE(rows->next());
            EXPECT_EQ(rows->get_string("name"), value);
        }
        EXPECT_FALSE(rows->next());
        for (const auto& value : values) {
            // The same quoting has to work in a comparison, where each value matches its own row
            // and no other.
            auto found = connection->query("SELECT id FROM mariadb_client_quoting WHERE name = "
                                           + connection->quote(value));
            EXPECT_EQ(found->row_count(), 1u) << value;
        }
        // If the quote inside the value ended the literal, the OR would hold for every row and all
        // nine would come back.
        auto injected =
            connection->query("SELECT id FROM mariadb_client_quoting WHERE name = " + connection->quote("x' OR '1'='1"));
        EXPECT_EQ(injected->row_count(), 0u);
    }
}

// The shape of a recovery page query: exclusive bounds in the system's UTC text
// form against DATETIME(3), laid out over several lines and ended by ";".
TEST(mariadb_client_connection, time_bounds_as_quoted_values_are_exclusive_to_the_millisecond)
{
    auto connection = open_connection();
    scratch_table table(*connection, "mariadb_client_positions", "x INT, ts DATETIME(3)");
    // The rows lie on each bound and one millisecond to either side of the lower one, to show
    // which are let in.
    connection->execute("INSERT INTO mariadb_client_positions VALUES"
                        " (1, '2024-03-01 10:00:00.249'), (2, '2024-03-01 10:00:00.250'),"
                        " (3, '2024-03-01 10:00:00.251'), (4, '2024-03-01 10:00:01.000'),"
                        " (5, '2024-03-01 10:00:01.001')");
    // The bounds leave out x = 2 (exactly .250) and x = 5 (exactly 1.001), and x = 1 lies below
    // them, so 3 and 4 remain. The closing ";" followed by blanks does not count as a second
    // statement.
    const std::string sql = "\n    SELECT\n        x, ts\n    FROM mariadb_client_positions\n    WHERE\n        ts > "
                          + connection->quote("2024-03-01T10:00:00.250Z") + " and ts < "
                          + connection->quote("2024-03-01T10:00:01.001Z")
                          + "\n    ORDER BY ts\n    LIMIT 10000\n    ;\n    ";
    auto rows = connection->query(sql);
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->get_signed32("x"), 3);
    // The outer parentheses keep the macro from taking the commas between the braces as its own
    // argument separators.
    EXPECT_EQ(rows->get_date_time("ts"), (db::date_time{2024, 3, 1, 10, 0, 0, 251}));
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->get_signed32("x"), 4);
    EXPECT_FALSE(rows->next());
}

}  // namespace
