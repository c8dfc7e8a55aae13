#pragma once

#include <boost/utility/string_view.hpp>

namespace orvix {
namespace libs {
namespace core {
namespace redis {

// The type of a reply, numbered as the Redis client library numbers it.
enum class reply_type : int
{
    STRING = 1,
    ARRAY = 2,
    INTEGER = 3,
    NIL = 4,
    STATUS = 5,
    ERROR = 6,
    _count = 7,
};

// "string", "array", "integer", "nil", "status" or "error"; throws for any
// other value.
boost::string_view to_string(reply_type _type);

}  // namespace redis
}  // namespace core
}  // namespace libs
}  // namespace orvix
