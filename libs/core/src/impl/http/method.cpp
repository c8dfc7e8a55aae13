/*
 * Gives the method's text as HTTP requests carry it, del becoming DELETE; _count and values
 * outside the enumeration reach the throw after the switch.
 */
#include "core/http/method.h"

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {
namespace http {

const char* to_string(method _method)
{
    switch (_method) {
    case method::get:
        return "GET";
    case method::post:
        return "POST";
    case method::put:
        return "PUT";
    case method::del:
        return "DELETE";
    case method::_count:
        break;
    }
    throw exception("Unknown enumeration value", CORE_LOCATION);
}

}  // namespace http
}  // namespace core
}  // namespace libs
}  // namespace orvix
