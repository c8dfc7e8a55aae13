#pragma once

#include <memory>
#include <string>

namespace orvix {
namespace mariadb_client {

// Where and as whom a connection logs in. Immutable once created.
//
// An empty host means "localhost" (Connector/C then uses the Unix socket); an
// empty Unix socket path means the client's default; an empty schema selects
// no database; port 0 means the default port 3306.
class account
{
public:
    using ptr = std::shared_ptr<const account>;

    static ptr create(std::string _host,
                      std::string _user,
                      std::string _password,
                      std::string _schema,
                      unsigned int _port = 3306,
                      std::string _unix_socket = std::string());

    const std::string& host() const noexcept { return m_host; }
    const std::string& user() const noexcept { return m_user; }
    // For the connection only: never write it to a log or into an error text.
    const std::string& password() const noexcept { return m_password; }
    const std::string& schema() const noexcept { return m_schema; }
    unsigned int port() const noexcept { return m_port; }
    const std::string& unix_socket() const noexcept { return m_unix_socket; }

    // Where and as whom, for messages: "user 'u' at 127.0.0.1:3306, schema 's'"
    // (or "... at socket /path ..."); never the password.
    std::string describe() const;

private:
    account(std::string _host,
            std::string _user,
            std::string _password,
            std::string _schema,
            unsigned int _port,
            std::string _unix_socket);

    std::string m_host;
    std::string m_user;
    std::string m_password;
    std::string m_schema;
    unsigned int m_port;
    std::string m_unix_socket;
};

using account_ref = account::ptr;

}  // namespace mariadb_client
}  // namespace orvix
