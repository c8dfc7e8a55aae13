/*
 * Runs SQL over one MariaDB connection that is opened on first use and reopened when found lost.
 * Statements pass through run, which calls ensure_alive, sends the text and buffers the whole
 * result before returning. An empty m_handle means not connected, and m_charset outlives the
 * handle so that a new one gets the same character set. Client errors are turned into exceptions
 * with the password masked.
 */
#include "mariadb_client/connection.h"

#include <utility>

#include <mysql.h>

#include "errors.h"
#include "mariadb_client/exception.h"
#include "mariadb_client/library.h"
#include "result_set_impl.h"

namespace orvix {
namespace mariadb_client {

// Owns the MYSQL pointer, so that dropping the handle, also while an exception unwinds, closes the
// connection.
struct connection::handle
{
    explicit handle(MYSQL* _mysql)
        : mysql(_mysql)
    {
    }
    ~handle() { mysql_close(mysql); }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;

    MYSQL* const mysql;
};

namespace {

// The client library takes null as "not given" and falls back to its default. The pointer is valid
// only as long as _text is.
const char* or_null(const std::string& _text)
{
    return _text.empty() ? nullptr : _text.c_str();
}

// The handle's last error as an exception of the given class, with a context
// appended to the server's text; the account's password is masked out of it.
template <typename Exception>
[[noreturn]] void raise_error(MYSQL* _mysql, const account& _account, const std::string& _context, const char* _place)
{
    std::string text = mysql_error(_mysql);
    if (!_context.empty()) {
        text += " (" + _context + ")";
    }
    detail::raise(Exception(mysql_errno(_mysql), mysql_sqlstate(_mysql),
                            detail::mask_password(std::move(text), _account.password())),
                  _place);
}

}  // namespace

connection::ptr connection::create(account::ptr _account)
{
    initialize_library();
    if (!_account) {
        detail::raise(exception("a connection needs an account, none was given"), "connection::create");
    }
    return ptr(new connection(std::move(_account)));
}

connection::connection(account::ptr _account)
    : m_account(std::move(_account))
{
}

connection::~connection() = default;

void connection::connect()
{
    initialize_thread();
    // An existing handle is kept without asking the server whether it still answers.
    if (!m_handle) {
        open("connection::connect");
    }
}

void connection::disconnect()
{
    initialize_thread();
    m_handle.reset();
}

// Tells only whether a handle is held. A connection that the server has dropped still counts until
// ensure_alive finds out.
bool connection::connected() const noexcept
{
    return m_handle != nullptr;
}

// Connects a separate handle and stores it in m_handle only on success; a failed attempt closes it
// and leaves m_handle as it was. _lost is the error that ended the previous connection, empty for
// a first one.
void connection::open(const char* _place, const std::string& _lost)
{
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) {
        detail::raise(connection_exception("out of memory for a new connection handle"), _place);
    }
    auto fresh = std::make_unique<handle>(mysql);
    // Reconnection is ours (ensure_alive), so that it never happens unnoticed.
    my_bool reconnect = 0;
    mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);
    // Options take effect only if set before mysql_real_connect. This one carries the choice made
    // in set_charset over to a reconnect.
    if (!m_charset.empty()) {
        mysql_options(mysql, MYSQL_SET_CHARSET_NAME, m_charset.c_str());
    }
    const account& login = *m_account;
    if (mysql_real_connect(mysql, or_null(login.host()), login.user().c_str(), login.password().c_str(),
                           or_null(login.schema()), login.port(), or_null(login.unix_socket()), 0)
        == nullptr) {
        const std::string context = _lost.empty()
            ? "connecting as " + login.describe()
            : "reconnecting as " + login.describe() + " after the connection was lost: " + _lost;
        raise_error<connection_exception>(mysql, login, context, _place);
    }
    m_handle = std::move(fresh);
}

// On return m_handle is set and has just answered a ping or been opened; otherwise this throws. A
// reopened connection is a new server session, so temporary tables, session variables and an open
// transaction are gone.
void connection::ensure_alive(const char* _place)
{
    if (!m_handle) {
        open(_place);
        return;
    }
    if (mysql_ping(m_handle->mysql) == 0) {
        return;
    }
    // The error text lives in the handle, so it is copied before the reset frees it.
    const std::string lost =
        "Error(" + std::to_string(mysql_errno(m_handle->mysql)) + "): " + mysql_error(m_handle->mysql);
    m_handle.reset();
    open(_place, lost);
}

void connection::set_charset(const std::string& _charset)
{
    initialize_thread();
    ensure_alive("connection::set_charset");
    if (mysql_set_character_set(m_handle->mysql, _charset.c_str()) != 0) {
        raise_error<exception>(m_handle->mysql, *m_account, "setting the character set \"" + _charset + "\"",
                               "connection::set_charset");
    }
    // Stored only once the server has accepted it, so that a rejected name is not used for later
    // reconnects.
    m_charset = _charset;
}

std::unique_ptr<result_set::impl> connection::run(const std::string& _sql, const char* _place,
                                                  std::uint64_t* _affected_rows)
{
    initialize_thread();
    ensure_alive(_place);
    MYSQL* mysql = m_handle->mysql;
    // The length is passed explicitly, so the statement may contain zero bytes. A statement that
    // fails is not sent again, since it may already have taken effect.
    if (mysql_real_query(mysql, _sql.data(), _sql.size()) != 0) {
        raise_error<query_exception>(mysql, *m_account, std::string(), _place);
    }
    result_ptr result(mysql_store_result(mysql));
    // A connection lost while the rows arrive leaves no result and clears the
    // field count too, so that it looks like a statement without rows; only
    // the error number tells the two apart. Taken as empty, a cut read would
    // pass for the end of the data.
    if (!result && (mysql_errno(mysql) != 0 || mysql_field_count(mysql) != 0)) {
        raise_error<query_exception>(mysql, *m_account, "reading the result", _place);
    }
    // Read straight after the statement, because the next one on this handle overwrites the count.
    if (_affected_rows != nullptr) {
        *_affected_rows = mysql_affected_rows(mysql);
    }
    return std::make_unique<result_set::impl>(std::move(result));
}

result_set::ptr connection::query(const std::string& _sql)
{
    return std::make_shared<result_set>(run(_sql, "connection::query", nullptr));
}

std::uint64_t connection::execute(const std::string& _sql)
{
    std::uint64_t affected_rows = 0;
    // Rows that the statement may return are fetched and dropped, which leaves the connection
    // ready for the next statement.
    run(_sql, "connection::execute", &affected_rows);
    return affected_rows;
}

// Escaping depends on the connection's character set, so a handle is needed, but no ping is made.
std::string connection::escape(const std::string& _value)
{
    initialize_thread();
    if (!m_handle) {
        open("connection::escape");
    }
    // Worst case is two bytes for each input byte plus the closing zero. For a'b that is 7 bytes,
    // of which 4 are used.
    std::string escaped(_value.size() * 2 + 1, '\0');
    const unsigned long length =
        mysql_real_escape_string(m_handle->mysql, &escaped[0], _value.data(), _value.size());
    // The failure value must be caught before the resize, which would otherwise ask for a huge
    // string.
    if (length == static_cast<unsigned long>(-1)) {
        detail::raise(exception("a value could not be escaped for the connection's character set"),
                      "connection::escape");
    }
    escaped.resize(length);
    return escaped;
}

// Escaped text is only meant for use inside quotes, so this adds them; an empty value becomes ''.
std::string connection::quote(const std::string& _value)
{
    return "'" + escape(_value) + "'";
}

}  // namespace mariadb_client
}  // namespace orvix
