#pragma once

#include <functional>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "context_utils/object_info.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {

// The dispatcher of "notify" messages: reads which kind of object changed and
// how ("object" and "action", compared without regard to the case of ASCII
// letters), and hands the whole message to the one callback registered for
// that kind and action. Messages without a registered callback are ignored.
// One callback per kind and action: a new registration replaces the previous
// one, an empty callback clears it. Used on one thread only.
class context_updater : private boost::noncopyable
{
public:
    using callback = std::function<void(const json_notify&)>;

    context_updater();
    ~context_updater();

    // Throws "parse_error: ..." for a text that is not JSON, and
    // "\"object\" is not a string!" or "\"action\" is not a string!".
    void handle_notify(const std::string& _text);
    // Hands the whole position message to the position callback, if any.
    void handle_pos(const std::string& _text);

    // Registration by kind; a kind without "notify" messages (alarms) drops
    // the callback.
    void on_creating(const object_info& _info, callback _callback);
    void on_updating(const object_info& _info, callback _callback);
    void on_deleting(const object_info& _info, callback _callback);

    void on_zone_creating(callback _callback);
    void on_zone_updating(callback _callback);
    void on_zone_deleting(callback _callback);
    void on_trackable_object_creating(callback _callback);
    void on_trackable_object_updating(callback _callback);
    void on_trackable_object_deleting(callback _callback);
    void on_sublocation_creating(callback _callback);
    void on_sublocation_updating(callback _callback);
    void on_sublocation_deleting(callback _callback);
    void on_qarn_anchor_creating(callback _callback);
    void on_qarn_anchor_updating(callback _callback);
    void on_qarn_anchor_deleting(callback _callback);
    void on_node_creating(callback _callback);
    void on_node_updating(callback _callback);
    void on_node_deleting(callback _callback);
    void on_pos(callback _callback);
    void on_trackable_object_association_creating(callback _callback);
    void on_trackable_object_association_updating(callback _callback);
    void on_trackable_object_groups_updating(callback _callback);

private:
    // The creating, updating and deleting places of a kind, or null for a
    // kind without "notify" messages.
    struct kind_callbacks
    {
        callback* m_creating;
        callback* m_updating;
        callback* m_deleting;
    };
    kind_callbacks callbacks_of(const object_info& _info);

    // The callback of an object name (upper case) and an action (lower case),
    // or null when the pair has no place.
    const callback* find_callback(const std::string& _object, const std::string& _action) const;

    callback m_zone_creating_callback;
    callback m_zone_updating_callback;
    callback m_zone_deleting_callback;
    callback m_trackable_object_creating_callback;
    callback m_trackable_object_updating_callback;
    callback m_trackable_object_deleting_callback;
    callback m_sublocation_creating_callback;
    callback m_sublocation_updating_callback;
    callback m_sublocation_deleting_callback;
    callback m_qarn_anchor_creating_callback;
    callback m_qarn_anchor_updating_callback;
    callback m_qarn_anchor_deleting_callback;
    callback m_node_creating_callback;
    callback m_node_updating_callback;
    callback m_node_deleting_callback;
    callback m_pos_callback;
    callback m_trackable_object_association_creating_callback;
    callback m_trackable_object_association_updating_callback;
    callback m_trackable_object_groups_updating_callback;
};

}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
