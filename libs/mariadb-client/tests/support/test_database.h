#pragma once

#include <string>

#include "mariadb_client/account.h"
#include "mariadb_client/connection.h"

namespace mariadb_client_test {

namespace db = orvix::mariadb_client;

// The test server's account over TCP, with the given password.
db::account::ptr tcp_account(const std::string& _password);
db::account::ptr tcp_account();
// The test server's Unix socket (KELVANE_TEST_MARIADB_SOCKET when set).
std::string socket_path();

// A connection to the test server with the character set "utf8", open.
db::connection::ptr open_connection();

// A table of one test, created anew (dropped first if a failed run left it)
// and dropped at the end.
class scratch_table
{
public:
    scratch_table(db::connection& _connection, std::string _name, const std::string& _columns);
    ~scratch_table();
    scratch_table(const scratch_table&) = delete;
    scratch_table& operator=(const scratch_table&) = delete;

    const std::string& name() const { return m_name; }

private:
    db::connection& m_connection;
    std::string m_name;
};

}  // namespace mariadb_client_test
