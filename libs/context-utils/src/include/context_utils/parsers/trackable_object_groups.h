#pragma once

#include <functional>
#include <string>

#include "context_utils/timestamp.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

// A view of one "notify" message that adds trackable objects to groups and
// removes them from groups: its "plist" maps group uids to an "action"
// ("ADD_GROUP" or "REMOVE_GROUP") and a "trackableObject". Failures are
// std::logic_error with texts beginning "context-utils".
class trackable_object_groups
{
public:
    class group
    {
    public:
        virtual ~group() = default;
        // The entry's name in the "plist": the group's uid.
        virtual const std::string& get_uid() = 0;
        virtual std::string get_trackable_object_uid() = 0;
    };

    using group_callback = std::function<bool(trackable_object_groups::group&)>;

    virtual ~trackable_object_groups() = default;

    // The message's "ts" seconds plus "ms" milliseconds.
    virtual orvix::libs::context_utils::timestamp get_ts() = 0;
    // The whole message's "project_uid".
    virtual std::string get_project_uid() = 0;
    // Call _callback for each entry with the action "ADD_GROUP" (respectively
    // "REMOVE_GROUP"), in ascending order of the group uids, and stop at the
    // first false, which they return; true otherwise.
    virtual bool for_each_added_group(group_callback _callback) = 0;
    virtual bool for_each_removed_group(group_callback _callback) = 0;
};

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
