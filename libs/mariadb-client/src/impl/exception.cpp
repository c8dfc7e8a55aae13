/*
 * Builds the error objects of the client and masks passwords in texts. what() carries a prefix,
 * while m_message keeps the bare message.
 */
#include "mariadb_client/exception.h"

#include <utility>

#include "errors.h"

namespace orvix {
namespace mariadb_client {

// The base class is built first, so what() gets its copy of _message before the last initializer
// moves it away.
exception::exception(unsigned int _error_number, std::string _sql_state, std::string _message)
    : std::runtime_error("MariaDB Error(" + std::to_string(_error_number) + "): " + _message)
    , m_error_number(_error_number)
    , m_sql_state(std::move(_sql_state))
    , m_message(std::move(_message))
{
}

exception::exception(std::string _message)
    : std::runtime_error("MariaDB client error: " + _message)
    , m_message(std::move(_message))
{
}

namespace detail {

std::string mask_password(std::string _text, const std::string& _password)
{
    constexpr std::size_t shortest_masked = 4;
    if (_password.size() < shortest_masked) {
        return _text;
    }
    static const std::string mask = "***";
    std::size_t position = 0;
    while ((position = _text.find(_password, position)) != std::string::npos) {
        _text.replace(position, _password.size(), mask);
        // The search goes on behind the mask, so inserted asterisks never become part of another
        // match.
        position += mask.size();
    }
    return _text;
}

}  // namespace detail
}  // namespace mariadb_client
}  // namespace orvix
