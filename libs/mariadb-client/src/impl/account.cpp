/*
 * Holds the login data for a server connection and describes it for messages. create moves the
 * strings into a new account, and describe builds a text from all of them except the password.
 */
#include "mariadb_client/account.h"

#include <utility>

namespace orvix {
namespace mariadb_client {

account::ptr account::create(std::string _host,
                             std::string _user,
                             std::string _password,
                             std::string _schema,
                             unsigned int _port,
                             std::string _unix_socket)
{
    return ptr(new account(std::move(_host), std::move(_user), std::move(_password), std::move(_schema), _port,
                           std::move(_unix_socket)));
}

account::account(std::string _host,
                 std::string _user,
                 std::string _password,
                 std::string _schema,
                 unsigned int _port,
                 std::string _unix_socket)
    : m_host(std::move(_host))
    , m_user(std::move(_user))
    , m_password(std::move(_password))
    , m_schema(std::move(_schema))
    , m_port(_port)
    , m_unix_socket(std::move(_unix_socket))
{
}

// Names the endpoint in use. The socket is shown only for a local host: "localhost" with a socket
// gives "socket <path>", while host "db" with the same socket and port 0 gives "db:3306". With
// neither host nor socket it is "localhost:3306".
std::string account::describe() const
{
    std::string result = "user '" + m_user + "' at ";
    const bool local = m_host.empty() || m_host == "localhost";
    if (local && !m_unix_socket.empty()) {
        result += "socket " + m_unix_socket;
    } else {
        result += (m_host.empty() ? std::string("localhost") : m_host) + ":" + std::to_string(m_port == 0 ? 3306 : m_port);
    }
    if (!m_schema.empty()) {
        result += ", schema '" + m_schema + "'";
    }
    return result;
}

}  // namespace mariadb_client
}  // namespace orvix
