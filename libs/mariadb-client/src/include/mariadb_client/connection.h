#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mariadb_client/account.h"
#include "mariadb_client/result_set.h"

namespace orvix {
namespace mariadb_client {

// One connection to a MariaDB server over Connector/C.
//
// Threads: a connection is not synchronized; use it from one thread at a time
// (it may be created on one thread and then used only on another, as a worker
// thread does). The library initializes Connector/C once per process by itself
// (see library.h) and each thread that uses a connection is set up for it on
// its first call and cleaned up when it ends.
//
// Errors: every failure throws a class of exception.h, after writing one line
// to standard error: its what() and the place in this library where it was
// raised. Neither ever contains the account's password.
//
// Values in SQL: never paste an outside value into a statement as it is. Make
// it a complete SQL literal with quote() and put that in the statement without
// quotes of its own:
//     "... WHERE ts > " + db.quote(from) + " and ts < " + db.quote(to)
// quote() is safe whatever the server's sql_mode (ANSI_QUOTES and
// NO_BACKSLASH_ESCAPES included) because it always writes a single-quoted
// literal escaped for the connection's character set. Numbers that the program
// itself formats from integer variables (a LIMIT) need no quoting.
class connection
{
public:
    using ptr = std::shared_ptr<connection>;

    // A connection for the account; it is not opened yet.
    static ptr create(account::ptr _account);

    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Opens the connection when it is not open; throws connection_exception
    // when the server cannot be reached or refuses the account.
    void connect();
    // Closes the connection; the next connect() or query() opens it again.
    void disconnect();
    // Whether the connection has been opened and not closed since. A connection
    // that the server has dropped still counts as open until the next query
    // finds out.
    bool connected() const noexcept;

    // Sets the character set of the connection, "utf8" for example, and keeps
    // it for every later reconnection. Opens the connection when it is not
    // open yet, so that a server that cannot be reached, or refuses the account,
    // is reported here (connection_exception); an unknown character set throws
    // exception. The default before any call is the client's default.
    void set_charset(const std::string& _charset);
    // The character set last set, or empty.
    const std::string& charset() const noexcept { return m_charset; }

    // Runs one statement (no multi-statements) and returns all its rows; a
    // statement without a result (INSERT, CREATE, ...) gives an empty set with
    // no columns. Before the statement the connection is opened if needed and
    // checked with a ping; when the ping fails the connection is opened anew,
    // and when that fails too, connection_exception is thrown. A statement that
    // the server refuses, or a connection lost during it, throws
    // query_exception; the next query reconnects.
    result_set::ptr query(const std::string& _sql);

    // Like query() for statements without rows; returns the number of rows
    // affected (or returned).
    std::uint64_t execute(const std::string& _sql);

    // The value as a complete single-quoted SQL literal, escaped for the
    // connection's character set and sql_mode (opens the connection if needed).
    std::string quote(const std::string& _value);
    // The value escaped with mysql_real_escape_string for use between single
    // quotes only (opens the connection if needed). Prefer quote().
    std::string escape(const std::string& _value);

    const account::ptr& get_account() const noexcept { return m_account; }

private:
    struct handle;

    explicit connection(account::ptr _account);

    // Opens the connection when there is none; pings it and reopens it when
    // the ping fails.
    void ensure_alive(const char* _place);
    // Opens a new connection; _lost, the error of the failed ping when this is
    // a reconnection, goes into the error text of a failure.
    void open(const char* _place, const std::string& _lost = std::string());
    // Runs one statement; the rows are stored on the client side.
    std::unique_ptr<result_set::impl> run(const std::string& _sql, const char* _place,
                                          std::uint64_t* _affected_rows);

    account::ptr m_account;
    std::string m_charset;
    std::unique_ptr<handle> m_handle;
};

using connection_ref = connection::ptr;

}  // namespace mariadb_client
}  // namespace orvix
