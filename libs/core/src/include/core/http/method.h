#pragma once

namespace orvix {
namespace libs {
namespace core {
namespace http {

// The method of an HTTP request.
enum class method : int
{
    get = 0,
    post = 1,
    put = 2,
    del = 3,
    _count = 4,
};

// "GET", "POST", "PUT" or "DELETE"; throws for any other value ("Unknown
// enumeration value").
const char* to_string(method _method);

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
