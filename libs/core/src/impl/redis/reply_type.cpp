/*
 * Names reply types for messages, such as the type mismatch errors of the reply accessors.
 */
#include "core/redis/reply_type.h"

#include "core/exception.h"

namespace orvix {
namespace libs {
namespace core {
namespace redis {

boost::string_view to_string(reply_type _type)
{
    switch (_type) {
    case reply_type::STRING:
        return "string";
    case reply_type::ARRAY:
        return "array";
    case reply_type::INTEGER:
        return "integer";
    case reply_type::NIL:
        return "nil";
    case reply_type::STATUS:
        return "status";
    case reply_type::ERROR:
        return "error";
    // Not a real type, so it shares the throw below with values outside the enumeration.
    case reply_type::_count:
        break;
    }
    throw exception("Unknown enumeration value", CORE_LOCATION);
}

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
