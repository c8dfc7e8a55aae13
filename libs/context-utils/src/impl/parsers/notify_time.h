#pragma once

#include <ctime>
#include <stdexcept>

#include <json/value.h>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// The time of a "notify" message: its "ts" seconds plus "ms" milliseconds,
// both required to be ints. A negative "ms" fails in the JSON library.
inline orvix::libs::context_utils::timestamp read_notify_time(const Json::Value& _json_notify)
{
    const Json::Value& ts = _json_notify["ts"];
    if (!ts.isInt()) {
        throw std::logic_error("context-utils: ts is not an int!");
    }
    const Json::Value& ms = _json_notify["ms"];
    if (!ms.isInt()) {
        throw std::logic_error("context-utils: ms is not an int!");
    }
    return orvix::libs::context_utils::timestamp(static_cast<time_t>(ts.asInt()), ms.asUInt());
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
