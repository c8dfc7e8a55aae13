/*
 * Routes a message text to a stored callback: the text is parsed, its object and action names are
 * brought to one letter case, find_callback looks up the place for the pair, and the callback
 * found there is run before handle_notify returns. Position messages skip the lookup and go
 * straight to their own callback. Registration by kind goes through callbacks_of and registration
 * by name sets a member directly, but both write the same members, so the later one wins. The
 * members have no lock, so registering and handling must not overlap on different threads.
 */
#include "context_updater.h"

#include <utility>

#include <json/value.h>

#include "core/exception.h"
#include "core/json.h"

namespace orvix {
namespace libs {
namespace context_utils {

namespace {

// Only ASCII letters change; every other byte (UTF-8 included) stays.
std::string ascii_upper(std::string _text)
{
    for (char& c : _text) {
        // Comparing with the letter range avoids std::toupper, which depends on the locale. Bytes
        // of multi-byte UTF-8 characters lie outside the range whether char is signed or not.
        if (c >= 'a' && c <= 'z') {
            // For 'z' this is 122 - 97 + 65 = 90, which is 'Z'; the sum is an int, hence the cast.
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return _text;
}

std::string ascii_lower(std::string _text)
{
    for (char& c : _text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return _text;
}

// Gives the parsed document or throws, so callers never see a half-parsed message.
Json::Value parse_message(const std::string& _text)
{
    orvix::libs::core::json::parse_result parsed = orvix::libs::core::json::try_parse(_text);
    if (!parsed.ok) {
        throw orvix::libs::core::exception("parse_error: " + parsed.error, CORE_LOCATION);
    }
    // A member of a local is not moved implicitly on return; without std::move the whole JSON tree
    // would be copied.
    return std::move(parsed.result);
}

// These two names have no entry in object_infos. They must be in upper case, because handle_notify
// converts the incoming name before comparing.
const char* const group_object_name = "TRACKABLE_OBJECT_GROUPS";
const char* const association_object_name = "TRACKABLE_OBJECT_ASSOCIATION";

}  // namespace

context_updater::context_updater() = default;

context_updater::~context_updater() = default;

// For "object" "zone" and "action" "Created" the lookup is done with "ZONE" and "created" and
// finds m_zone_creating_callback. Both fields are checked before the lookup, so a bad "action"
// throws even for an object that nobody listens to.
void context_updater::handle_notify(const std::string& _text)
{
    // Being const, the message is read with the const operator[], which gives a null value for a
    // missing member; a missing "object" or "action" thus fails isString below.
    const Json::Value message = parse_message(_text);

    const Json::Value& object = message["object"];
    if (!object.isString()) {
        throw orvix::libs::core::exception("\"object\" is not a string!", CORE_LOCATION);
    }
    const std::string object_name = ascii_upper(object.asString());

    const Json::Value& action = message["action"];
    if (!action.isString()) {
        throw orvix::libs::core::exception("\"action\" is not a string!", CORE_LOCATION);
    }
    const std::string action_name = ascii_lower(action.asString());

    const callback* target = find_callback(object_name, action_name);
    // Null means that the pair has no place at all, an empty function that nothing is registered
    // there; calling the latter would throw.
    if (target == nullptr || !*target) {
        return;
    }
    // A copy, so that the callback may replace its own registration.
    const callback call = *target;
    // The json_notify holds its own copy of the message and lives until the callback returns.
    call(json_notify(message));
}

void context_updater::handle_pos(const std::string& _text)
{
    // Parsed before the callback is tested, so malformed text throws even when nobody listens.
    const Json::Value message = parse_message(_text);
    if (m_pos_callback) {
        const callback call = m_pos_callback;
        call(json_notify(message));
    }
}

// Returns the address of a member, not a copy, so the pointer is valid only as long as this object
// and shows whatever is registered there at the time of use.
const context_updater::callback* context_updater::find_callback(const std::string& _object,
                                                                const std::string& _action) const
{
    struct row
    {
        const std::string& m_object;
        const callback* m_created;
        const callback* m_updated;
        const callback* m_deleted;
    };
    // The rows hold references to std::string, so the two C strings need string objects; static
    // ones are built once, on the first call.
    static const std::string groups_name(group_object_name);
    static const std::string association_name(association_object_name);
    // Must not be made static: the rows hold addresses of this object's members, and a second
    // context_updater would then use those of the first.
    const row rows[] = {
        {object_infos::zone.m_notify_json_name, &m_zone_creating_callback, &m_zone_updating_callback,
         &m_zone_deleting_callback},
        {object_infos::trackable_object.m_notify_json_name, &m_trackable_object_creating_callback,
         &m_trackable_object_updating_callback, &m_trackable_object_deleting_callback},
        {object_infos::sublocation.m_notify_json_name, &m_sublocation_creating_callback,
         &m_sublocation_updating_callback, &m_sublocation_deleting_callback},
        {object_infos::qarn_anchor.m_notify_json_name, &m_qarn_anchor_creating_callback,
         &m_qarn_anchor_updating_callback, &m_qarn_anchor_deleting_callback},
        {object_infos::node.m_notify_json_name, &m_node_creating_callback, &m_node_updating_callback,
         &m_node_deleting_callback},
        {groups_name, nullptr, &m_trackable_object_groups_updating_callback, nullptr},
        {association_name, &m_trackable_object_association_creating_callback,
         &m_trackable_object_association_updating_callback, nullptr},
    };
    for (const row& each : rows) {
        if (each.m_object != _object) {
            continue;
        }
        if (_action == "created") {
            return each.m_created;
        }
        if (_action == "updated") {
            return each.m_updated;
        }
        if (_action == "deleted") {
            return each.m_deleted;
        }
        // The object is known but the action is not; object names do not repeat in the table, so
        // there is no need to look further.
        return nullptr;
    }
    return nullptr;
}

// Hands out addresses so that on_creating, on_updating and on_deleting can write through them. The
// cases must match the rows of find_callback: a kind found only here could be registered but would
// get no messages, and one found only there would have its registration by kind dropped.
context_updater::kind_callbacks context_updater::callbacks_of(const object_info& _info)
{
    switch (_info.m_type) {
        case object_type::zone:
            return {&m_zone_creating_callback, &m_zone_updating_callback, &m_zone_deleting_callback};
        case object_type::trackable_object:
            return {&m_trackable_object_creating_callback, &m_trackable_object_updating_callback,
                    &m_trackable_object_deleting_callback};
        case object_type::sublocation:
            return {&m_sublocation_creating_callback, &m_sublocation_updating_callback,
                    &m_sublocation_deleting_callback};
        case object_type::qarn_anchor:
            return {&m_qarn_anchor_creating_callback, &m_qarn_anchor_updating_callback,
                    &m_qarn_anchor_deleting_callback};
        case object_type::node:
            return {&m_node_creating_callback, &m_node_updating_callback, &m_node_deleting_callback};
        // Alarms end up here.
        default:
            return {nullptr, nullptr, nullptr};
    }
}

// For object_infos::zone this sets the same member as on_zone_creating. With a null target the
// callback is discarded without an error.
void context_updater::on_creating(const object_info& _info, callback _callback)
{
    callback* target = callbacks_of(_info).m_creating;
    if (target != nullptr) {
        *target = std::move(_callback);
    }
}

void context_updater::on_updating(const object_info& _info, callback _callback)
{
    callback* target = callbacks_of(_info).m_updating;
    if (target != nullptr) {
        *target = std::move(_callback);
    }
}

void context_updater::on_deleting(const object_info& _info, callback _callback)
{
    callback* target = callbacks_of(_info).m_deleting;
    if (target != nullptr) {
        *target = std::move(_callback);
    }
}

// This and the similar methods below replace the stored callback; a call already running is not
// affected, since handle_notify works on a copy.
void context_updater::on_zone_creating(callback _callback)
{
    m_zone_creating_callback = std::move(_callback);
}

void context_updater::on_zone_updating(callback _callback)
{
    m_zone_updating_callback = std::move(_callback);
}

void context_updater::on_zone_deleting(callback _callback)
{
    m_zone_deleting_callback = std::move(_callback);
}

void context_updater::on_trackable_object_creating(callback _callback)
{
    m_trackable_object_creating_callback = std::move(_callback);
}

void context_updater::on_trackable_object_updating(callback _callback)
{
    m_trackable_object_updating_callback = std::move(_callback);
}

void context_updater::on_trackable_object_deleting(callback _callback)
{
    m_trackable_object_deleting_callback = std::move(_callback);
}

void context_updater::on_sublocation_creating(callback _callback)
{
    m_sublocation_creating_callback = std::move(_callback);
}

void context_updater::on_sublocation_updating(callback _callback)
{
    m_sublocation_updating_callback = std::move(_callback);
}

void context_updater::on_sublocation_deleting(callback _callback)
{
    m_sublocation_deleting_callback = std::move(_callback);
}

void context_updater::on_qarn_anchor_creating(callback _callback)
{
    m_qarn_anchor_creating_callback = std::move(_callback);
}

void context_updater::on_qarn_anchor_updating(callback _callback)
{
    m_qarn_anchor_updating_callback = std::move(_callback);
}

void context_updater::on_qarn_anchor_deleting(callback _callback)
{
    m_qarn_anchor_deleting_callback = std::move(_callback);
}

void context_updater::on_node_creating(callback _callback)
{
    m_node_creating_callback = std::move(_callback);
}

void context_updater::on_node_updating(callback _callback)
{
    m_node_updating_callback = std::move(_callback);
}

void context_updater::on_node_deleting(callback _callback)
{
    m_node_deleting_callback = std::move(_callback);
}

// This callback is not in the table of find_callback, so no "notify" message can reach it.
void context_updater::on_pos(callback _callback)
{
    m_pos_callback = std::move(_callback);
}

// Associations can be registered only by name, as callbacks_of has no case for them.
void context_updater::on_trackable_object_association_creating(callback _callback)
{
    m_trackable_object_association_creating_callback = std::move(_callback);
}

void context_updater::on_trackable_object_association_updating(callback _callback)
{
    m_trackable_object_association_updating_callback = std::move(_callback);
}

// The only place for groups.
void context_updater::on_trackable_object_groups_updating(callback _callback)
{
    m_trackable_object_groups_updating_callback = std::move(_callback);
}

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
