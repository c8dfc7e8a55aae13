#pragma once

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "context_utils/timestamp.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// What the views share: where their JSON comes from and when it changed.
struct view_utils
{
    // The object of a "notify" message: its "plist", null when it has none.
    static const Json::Value& notify_object(const json_notify& _notify) { return _notify.get_json()["plist"]; }

    // With a "notify" message, its "ts" seconds plus "ms" milliseconds ("ms"
    // read first); otherwise the object's "updated_at".
    static orvix::libs::context_utils::timestamp get_updated_at(const boost::optional<Json::Value>& _json_notify,
                                                                const Json::Value& _json_value,
                                                                const lazy_value<uint_value>& _ts,
                                                                const lazy_value<uint_value>& _ms,
                                                                const lazy_value<timestamp_value>& _updated_at)
    {
        if (_json_notify) {
            const unsigned int ms = _ms.get(*_json_notify, "ms");
            const unsigned int ts = _ts.get(*_json_notify, "ts");
            return orvix::libs::context_utils::timestamp(static_cast<time_t>(ts), ms);
        }
        return _updated_at.get(_json_value, "updated_at");
    }
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
