#pragma once

#include <string>

#include <boost/optional.hpp>

namespace orvix {
namespace libs {
namespace core {
namespace http {

// The outcome of one request: the status and the body of a response, or the
// text of a transport failure.
class result
{
public:
    // A response: the body is the data of a successful status (200 to 299)
    // and the error of any other.
    result(std::string _data, int _status_code);
    // A transport failure: no status, only the error text.
    explicit result(std::string _error);

    // True exactly when the status lies from 200 to 299.
    bool ok() const;
    // Empty when no response was obtained.
    boost::optional<int> status_code() const;
    // The body of a successful response; empty otherwise.
    boost::optional<const std::string&> data() const&;
    boost::optional<std::string> data() &&;
    // The transport error text, or the body of an unsuccessful response.
    boost::optional<std::string> error() const;

private:
    boost::optional<int> m_code;
    boost::optional<std::string> m_data;
    boost::optional<std::string> m_error;
};

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
