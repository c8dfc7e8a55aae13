/*
 * Walks the group changes of a notify message, where each plist entry is named after a group and
 * carries an action. The added and removed walks share for_each_group and differ only in the
 * action text they pass. Each matching entry is wrapped in a short-lived group_impl for the
 * callback, whose result decides whether the walk goes on.
 */
#include "parsers/trackable_object_groups_impl.h"

#include <stdexcept>
#include <utility>

#include "parsers/notify_time.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

trackable_object_groups_impl::group_impl::group_impl(std::string _uid, const Json::Value& _json_value)
    : m_uid(std::move(_uid))
    , m_json_value(_json_value)
{
}

const std::string& trackable_object_groups_impl::group_impl::get_uid()
{
    return m_uid;
}

std::string trackable_object_groups_impl::group_impl::get_trackable_object_uid()
{
    const Json::Value& value = m_json_value["trackableObject"];
    if (!value.isString()) {
        throw std::logic_error("context-utils::group_impl: trackableObject is not a string!");
    }
    return value.asString();
}

trackable_object_groups_impl::trackable_object_groups_impl(const Json::Value& _json_value,
                                                           const Json::Value& _json_notify)
    : m_json_value(_json_value)
    , m_json_notify(_json_notify)
{
}

orvix::libs::context_utils::timestamp trackable_object_groups_impl::get_ts()
{
    return read_notify_time(m_json_notify);
}

std::string trackable_object_groups_impl::get_project_uid()
{
    // Taken from the top level of the message, not from the plist, whose member names are group
    // uids.
    const Json::Value& value = m_json_notify["project_uid"];
    if (!value.isString()) {
        throw std::logic_error("context-utils: project_uid is not a string!");
    }
    return value.asString();
}

bool trackable_object_groups_impl::for_each_added_group(group_callback _callback)
{
    return for_each_group("ADD_GROUP", _callback);
}

bool trackable_object_groups_impl::for_each_removed_group(group_callback _callback)
{
    return for_each_group("REMOVE_GROUP", _callback);
}

bool trackable_object_groups_impl::for_each_group(const char* _action, const group_callback& _callback)
{
    // The JSON library keeps object members in ascending byte order of their
    // names; anything but an object or an array has no members to walk.
    for (auto it = m_json_value.begin(); it != m_json_value.end(); ++it) {
        const Json::Value& entry = *it;
        // An entry without an action reads as an empty text and is skipped. With b added, a
        // removed and c added, the walk for "ADD_GROUP" visits b, then c.
        if (entry["action"].asString() != _action) {
            continue;
        }
        // The name comes back as a temporary string, so the group keeps its own copy; the
        // reference from get_uid ends with this iteration.
        group_impl group(it.name(), entry);
        if (!_callback(group)) {
            return false;
        }
    }
    // Also reached when no entry matched, so true does not tell that the callback ran.
    return true;
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
