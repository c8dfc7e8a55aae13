/*
 * Gives tests their database access: account and socket settings taken from constants, a
 * connection ready for use, and a table that lives as long as its guard object. The guard keeps
 * only a reference to its connection, so the connection must outlive it.
 */
#include "support/test_database.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "test_peers.h"

namespace mariadb_client_test {

db::account::ptr tcp_account(const std::string& _password)
{
    return db::account::create("127.0.0.1", kelvane_test::mariadb_user, _password, kelvane_test::mariadb_database,
                               kelvane_test::mariadb_port, "");
}

db::account::ptr tcp_account()
{
    return tcp_account(kelvane_test::mariadb_password);
}

std::string socket_path()
{
    // A variable that is set but empty counts as unset.
    const char* from_environment = std::getenv("KELVANE_TEST_MARIADB_SOCKET");
    return from_environment != nullptr && *from_environment != '\0' ? from_environment : kelvane_test::mariadb_socket;
}

db::connection::ptr open_connection()
{
    auto connection = db::connection::create(tcp_account());
    connection->set_charset("utf8");
    return connection;
}

scratch_table::scratch_table(db::connection& _connection, std::string _name, const std::string& _columns)
    : m_connection(_connection)
    , m_name(std::move(_name))
{
    m_connection.execute("DROP TABLE IF EXISTS " + m_name);
    m_connection.execute("CREATE TABLE " + m_name + " (" + _columns + ")");
}

scratch_table::~scratch_table()
{
    // An exception leaving a destructor would end the test program, so a failed drop is only
    // reported.
    try {
        m_connection.execute("DROP TABLE IF EXISTS " + m_name);
    } catch (const std::exception& e) {
        std::cerr << "could not drop the test table " << m_name << ": " << e.what() << std::endl;
    }
}

}  // namespace mariadb_client_test
