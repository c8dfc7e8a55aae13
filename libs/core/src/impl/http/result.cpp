/*
 * Holds a request's outcome as either data or error text, chosen by status: with 204 the text is
 * data, with 404 it is the error.
 */
#include "core/http/result.h"

#include <utility>

namespace orvix {
namespace libs {
namespace core {
namespace http {

result::result(std::string _data, int _status_code)
    : m_code(_status_code)
{
    if (ok()) {
        m_data = std::move(_data);
    } else {
        m_error = std::move(_data);
    }
}

result::result(std::string _error)
    : m_error(std::move(_error))
{
}

bool result::ok() const
{
    // Without a status code -1 is used, which lies outside 200 to 299, so a failed transfer is not
    // ok.
    const int code = m_code.value_or(-1);
    return code >= 200 && code <= 299;
}

boost::optional<int> result::status_code() const
{
    return m_code;
}

boost::optional<const std::string&> result::data() const&
{
    if (!m_data) {
        return boost::none;
    }
    return boost::optional<const std::string&>(*m_data);
}

boost::optional<std::string> result::data() &&
{
    return std::move(m_data);
}

boost::optional<std::string> result::error() const
{
    return m_error;
}

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
