/*
 * Answers a trackable object's getters from its own JSON copy, through views up to three levels
 * deep: the object, its tag configuration, and the settings and list items inside that. Each level
 * passes its JSON and a key to a lazy field, and a nested view reads keys relative to its own
 * part. The list items are not returned but walked, with a callback that can stop the walk. The
 * update time comes from the message or from the object, depending on the constructor that ran.
 */
#include "objects/trackable_object_impl.h"

#include <utility>

#include "objects/view_utils.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// Copies no JSON; the reference must stay valid for as long as the view is used.
trackable_object_impl::node_impl::node_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

bool trackable_object_impl::node_impl::get_responsive() const
{
    return m_responsive.get(m_json_value, "responsive");
}

const std::string& trackable_object_impl::node_impl::get_mac_address() const
{
    return m_mac_address.get(m_json_value, "mac_address");
}

trackable_object_impl::position_impl::position_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

int trackable_object_impl::position_impl::get_x() const
{
    return m_x.get(m_json_value, "x");
}

int trackable_object_impl::position_impl::get_y() const
{
    return m_y.get(m_json_value, "y");
}

int trackable_object_impl::position_impl::get_z() const
{
    return m_z.get(m_json_value, "z");
}

const std::string& trackable_object_impl::position_impl::get_sl_id() const
{
    return m_sl_id.get(m_json_value, "sl_id");
}

trackable_object_impl::tag_config_impl::t2t_no_alarm_item_impl::t2t_no_alarm_item_impl(
    const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

// The key is "mac", relative to the list element; the dotted third argument adds the name of the
// list the element came from.
const std::string& trackable_object_impl::tag_config_impl::t2t_no_alarm_item_impl::get_mac() const
{
    return m_mac.get(m_json_value, "mac", "t2t_no_alarm.mac");
}

trackable_object_impl::tag_config_impl::t2t_cfg_impl::t2t_cfg_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

boost::optional<const std::string&> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_role() const
{
    return m_role.get(m_json_value, "role");
}

// The result has three states: empty, true and false. Testing the optional in a condition asks
// whether a value is present, so dereference it to get the flag.
boost::optional<bool> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_alarm_back() const
{
    return m_alarm_back.get(m_json_value, "alarm_back");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_distance() const
{
    return m_distance.get(m_json_value, "distance");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_angle() const
{
    return m_angle.get(m_json_value, "angle");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_delay() const
{
    return m_delay.get(m_json_value, "delay");
}

boost::optional<const std::string&> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_pin() const
{
    return m_pin.get(m_json_value, "pin");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_alert_distance() const
{
    return m_alert_distance.get(m_json_value, "alert_distance");
}

boost::optional<unsigned int> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_safe_distance() const
{
    return m_safe_distance.get(m_json_value, "safe_distance");
}

boost::optional<bool> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_buzzer() const
{
    return m_buzzer.get(m_json_value, "buzzer");
}

boost::optional<bool> trackable_object_impl::tag_config_impl::t2t_cfg_impl::get_haptic() const
{
    return m_haptic.get(m_json_value, "haptic");
}

trackable_object_impl::tag_config_impl::tag_config_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

bool trackable_object_impl::tag_config_impl::get_stationary() const
{
    return m_stationary.get(m_json_value, "stationary");
}

// Returns false only when the callback stops the walk. True means the list is absent, empty or
// fully visited, so the result can't tell a caller whether there were items.
bool trackable_object_impl::tag_config_impl::for_each_t2t_no_alarm_item(t2t_no_alarm_callback _callback) const
{
    const auto items = m_t2t_no_alarm.get(m_json_value, "t2t_no_alarm");
    // An absent list counts as a completed walk; without this test the loop would dereference an
    // empty optional.
    if (!items) {
        return true;
    }
    for (const t2t_no_alarm_item_impl& item : *items) {
        // With items A, B and C and a callback that refuses B, C is not visited and the method
        // returns false.
        if (!_callback(item)) {
            return false;
        }
    }
    return true;
}

boost::optional<const trackable_object::tag_config::t2t_cfg&>
trackable_object_impl::tag_config_impl::get_t2t_cfg() const
{
    // m_json_value here is the "tag_config" part, so "t2t_cfg" is looked up inside it rather than
    // in the whole object.
    return m_t2t_cfg.get(m_json_value, "t2t_cfg");
}

// A message object without "plist" leaves m_json_value null rather than failing here; the getters
// then run against a null value.
trackable_object_impl::trackable_object_impl(const json_notify& _json_notify)
    : m_json_value(view_utils::notify_object(_json_notify))
    , m_json_notify(_json_notify.get_json())
{
}

trackable_object_impl::trackable_object_impl(const json_object& _json_object)
    : m_json_value(_json_object.get_json())
{
}

const std::string& trackable_object_impl::get_uid() const
{
    return m_uid.get(m_json_value, "uid");
}

const std::string& trackable_object_impl::get_name() const
{
    return m_name.get(m_json_value, "name");
}

boost::optional<const trackable_object::node&> trackable_object_impl::get_node() const
{
    return m_node.get(m_json_value, "node");
}

const std::string& trackable_object_impl::get_project_uid() const
{
    return m_project_uid.get(m_json_value, "project_uid");
}

const std::string& trackable_object_impl::get_company_uid() const
{
    return m_company_uid.get(m_json_value, "company_uid");
}

boost::optional<const trackable_object::position&> trackable_object_impl::get_position() const
{
    return m_position.get(m_json_value, "position");
}

// For a message, "ts" 1700000000 and "ms" 42 give timestamp(1700000000, 42). The lazy fields are
// passed along because view_utils keeps no state of its own.
orvix::libs::context_utils::timestamp trackable_object_impl::get_updated_at() const
{
    return view_utils::get_updated_at(m_json_notify, m_json_value, m_ts, m_ms, m_updated_at);
}

boost::optional<const std::string&> trackable_object_impl::get_self_zone_uid() const
{
    return m_self_zone_uid.get(m_json_value, "self_zone_uid");
}

// The vector comes from a field declared with sort_values, so don't rely on its order matching the
// JSON array.
boost::optional<const std::vector<std::string>&> trackable_object_impl::get_groups() const
{
    return m_groups.get(m_json_value, "groups");
}

int trackable_object_impl::get_default_height() const
{
    return m_default_height.get(m_json_value, "default_height");
}

const std::string& trackable_object_impl::get_type() const
{
    return m_type.get(m_json_value, "type");
}

const std::string& trackable_object_impl::get_category() const
{
    return m_category.get(m_json_value, "category");
}

// Returns a plain reference, unlike get_node and get_position, so the signature offers no way to
// report a missing "tag_config".
const trackable_object::tag_config& trackable_object_impl::get_tag_config() const
{
    return m_tag_config.get(m_json_value, "tag_config");
}

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
