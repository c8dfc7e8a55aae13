// What the client does without a server: accounts, date-times and the errors of
// a connection that cannot be opened.
#include <sstream>

#include <gtest/gtest.h>

#include "mariadb_client/account.h"
#include "mariadb_client/connection.h"
#include "mariadb_client/date_time.h"
#include "mariadb_client/exception.h"
#include "test_peers.h"

namespace db = orvix::mariadb_client;

namespace {

// Covers what can be checked with no server running: how an account describes itself, how a
// date-time prints and compares, and how a failed opening is reported. The last test goes to a
// closed port and looks at both the exception and stderr, which must name the place but not the
// password.
TEST(mariadb_client_account, describes_where_and_as_whom_but_never_the_password)
{
    struct case_t
    {
        db::account::ptr account;
        std::string expected;
    };
    // The defaults show in the second case: an empty host reads as localhost, port 0 as 3306, and
    // an empty schema is left out. In the third the socket path takes the place of host and port.
    const case_t cases[] = {
        {db::account::create("127.0.0.1", "reader", "s3cret-pass", "rtls", 3307, ""),
         "user 'reader' at 127.0.0.1:3307, schema 'rtls'"},
        {db::account::create("", "reader", "s3cret-pass", "", 0, ""), "user 'reader' at localhost:3306"},
        {db::account::create("localhost", "reader", "s3cret-pass", "rtls", 3306, "/run/db.sock"),
         "user 'reader' at socket /run/db.sock, schema 'rtls'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.account->describe(), c.expected);
        EXPECT_EQ(c.account->password(), "s3cret-pass");
    }
}

TEST(mariadb_client_date_time, prints_and_compares_every_field)
{
    const db::date_time value{2024, 3, 1, 10, 0, 5, 7};
    std::ostringstream text;
    text << value;
    // Fields are padded with zeros to a fixed width: second 5 prints as "05" and millisecond 7 as
    // "007".
    EXPECT_EQ(text.str(), "2024-03-01 10:00:05.007");
    db::date_time other = value;
    EXPECT_EQ(other, value);
    // The last field alone differs, so a comparison that stopped at the seconds would miss it.
    other.millisecond = 8;
    EXPECT_NE(other, value);
}

TEST(mariadb_client_connection, needs_an_account)
{
    EXPECT_THROW(db::connection::create(nullptr), db::exception);
}

TEST(mariadb_client_connection, unreachable_server_is_a_connection_error_naming_the_place_not_the_password)
{
    const std::string password = "Unreachable-Secret-0815";
    auto connection = db::connection::create(
        db::account::create("127.0.0.1", "kelvane", password, "kelvane_test", kelvane_test::closed_port, ""));
    // Creating the object does not connect; the first operation that needs the server does.
    EXPECT_FALSE(connection->connected());

    testing::internal::CaptureStderr();
    std::string what;
    try {
        connection->set_charset("utf8");
        ADD_FAILURE() << "the connection was opened";
    } catch (const db::connection_exception& e) {
        what = e.what();
        // Connector/C's two "cannot connect" errors; either is accepted, and the search for "(200"
        // below fits both.
        EXPECT_TRUE(e.error_number() == 2002 || e.error_number() == 2003) << e.error_number();
    }
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_NE(what.find("MariaDB Error(200"), std::string::npos) << what;
    EXPECT_NE(what.find("127.0.0.1:" + std::to_string(kelvane_test::closed_port)), std::string::npos) << what;
    EXPECT_NE(printed.find(what), std::string::npos) << printed;
    // The printed text also names the operation that tried to open the connection.
    EXPECT_NE(printed.find("connection::set_charset"), std::string::npos) << printed;
    EXPECT_EQ(what.find(password), std::string::npos);
    EXPECT_EQ(printed.find(password), std::string::npos);
    EXPECT_FALSE(connection->connected());

    // Nothing was kept of the failed attempt: the next call tries again.
    testing::internal::CaptureStderr();
    EXPECT_THROW(connection->query("SELECT 1"), db::connection_exception);
    testing::internal::GetCapturedStderr();
}

}  // namespace
