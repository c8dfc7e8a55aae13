#pragma once

#include <stdexcept>
#include <string>

namespace orvix {
namespace mariadb_client {

// Base of every error this library raises. Errors that come from the server or
// from Connector/C carry their error number and SQLSTATE; the library's own
// errors (a column that is missing or of another type) carry 0 and an empty
// SQLSTATE. No text of this family ever holds the account's password.
class exception : public std::runtime_error
{
public:
    // A database error: what() is "MariaDB Error(<number>): <message>".
    exception(unsigned int _error_number, std::string _sql_state, std::string _message);
    // An error of the library itself: what() is "MariaDB client error: <message>".
    explicit exception(std::string _message);

    // The server's or Connector/C's error number; 0 for the library's own errors.
    unsigned int error_number() const noexcept { return m_error_number; }
    // The five-character SQLSTATE of a database error, else empty.
    const std::string& sql_state() const noexcept { return m_sql_state; }
    // The error text without the "MariaDB Error(...)" prefix.
    const std::string& message() const noexcept { return m_message; }

private:
    unsigned int m_error_number = 0;
    std::string m_sql_state;
    std::string m_message;
};

// The connection could not be opened, or re-opened after it was lost.
class connection_exception : public exception
{
public:
    using exception::exception;
};

// The server refused a statement, or its result could not be read.
class query_exception : public exception
{
public:
    using exception::exception;
};

// A column that the result does not have, a getter that does not match the
// column's type, a NULL read as a number or date-time, or a value that cannot
// be read as the column's type.
class column_exception : public exception
{
public:
    using exception::exception;
};

}  // namespace mariadb_client
}  // namespace orvix
