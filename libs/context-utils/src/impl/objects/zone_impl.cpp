/*
 * Answers a zone's getters from its own JSON copy. Simple values go through a lazy field and a
 * key, while geometry and user parameters come back as nested views. Points and trackables are
 * walked with callbacks under one contract: a false from the callback ends the walk and becomes
 * the result. A trackable view reads from two places, its list element and the "entered" part
 * inside it.
 */
#include "objects/zone_impl.h"

#include "objects/view_utils.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

zone_impl::point_impl::point_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

int zone_impl::point_impl::get_x() const
{
    return m_x.get(m_json_value, "x");
}

int zone_impl::point_impl::get_y() const
{
    return m_y.get(m_json_value, "y");
}

// Stores a reference only; the geometry's JSON stays in the zone that owns it.
zone_impl::zone_geometry_impl::zone_geometry_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

boost::optional<int> zone_impl::zone_geometry_impl::get_radius() const
{
    return m_radius.get(m_json_value, "radius");
}

// The result is false only if the callback refused a point: with three points and a refusal at the
// second, the third is not visited.
bool zone_impl::zone_geometry_impl::for_each_point(point_callback _callback) const
{
    const auto points = m_positions.get(m_json_value, "positions");
    // No "positions" counts as a finished walk, and the test keeps the loop from dereferencing an
    // empty optional.
    if (!points) {
        return true;
    }
    for (const point_impl& point : *points) {
        if (!_callback(point)) {
            return false;
        }
    }
    return true;
}

// Looks up "entered" once, at construction. The const operator[] adds nothing to the JSON and
// yields a reference to a shared null value when the key is missing, so m_json_entered can bind
// either way. The element itself must be an object or null, as jsoncpp does not allow a key lookup
// on other kinds.
zone_impl::trackable_in_zone_impl::trackable_in_zone_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
    , m_json_entered(_json_value["entered"])
{
}

const std::string& zone_impl::trackable_in_zone_impl::get_uid() const
{
    return m_uid.get(m_json_value, "uid");
}

// For an element {"uid": "a", "entered": {"x": 5}} the key "x" is looked up in the inner object,
// where it finds the 5; the dotted name spells out the path from the element.
int zone_impl::trackable_in_zone_impl::get_x() const
{
    return m_x.get(m_json_entered, "x", "entered.x");
}

int zone_impl::trackable_in_zone_impl::get_y() const
{
    return m_y.get(m_json_entered, "y", "entered.y");
}

int zone_impl::trackable_in_zone_impl::get_z() const
{
    return m_z.get(m_json_entered, "z", "entered.z");
}

// Uses the same kind of reader as "updated_at", but on the "entered" part; the "ts" and "ms" of a
// message have no bearing on it.
orvix::libs::context_utils::timestamp zone_impl::trackable_in_zone_impl::get_time() const
{
    return m_time.get(m_json_entered, "time", "entered.time");
}

zone_impl::user_params_impl::user_params_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

boost::optional<unsigned int> zone_impl::user_params_impl::get_max_occupancy() const
{
    return m_max_occupancy.get(m_json_value, "max_occupancy");
}

// The second copy is needed only for the update time; the other getters read the "plist" copy.
zone_impl::zone_impl(const json_notify& _json_notify)
    : m_json_value(view_utils::notify_object(_json_notify))
    , m_json_notify(_json_notify.get_json())
{
}

zone_impl::zone_impl(const json_object& _json_object)
    : m_json_value(_json_object.get_json())
{
}

const std::string& zone_impl::get_uid() const
{
    return m_uid.get(m_json_value, "uid");
}

const std::string& zone_impl::get_project_uid() const
{
    return m_project_uid.get(m_json_value, "project_uid");
}

boost::optional<unsigned int> zone_impl::get_zone_id() const
{
    return m_zone_id.get(m_json_value, "zone_id");
}

const std::string& zone_impl::get_name() const
{
    return m_name.get(m_json_value, "name");
}

boost::optional<const std::string&> zone_impl::get_sublocation_uid() const
{
    return m_sublocation_uid.get(m_json_value, "sublocation_uid");
}

bool zone_impl::get_active() const
{
    return m_active.get(m_json_value, "active");
}

const std::string& zone_impl::get_shape() const
{
    return m_shape.get(m_json_value, "shape");
}

const std::string& zone_impl::get_zone_type_name() const
{
    return m_zone_type_name.get(m_json_value, "zone_type_name");
}

unsigned int zone_impl::get_zone_alarm_level() const
{
    return m_zone_alarm_level.get(m_json_value, "zone_alarm_level");
}

boost::optional<unsigned int> zone_impl::get_sublocation_id() const
{
    return m_sublocation_id.get(m_json_value, "sublocation_id");
}

unsigned int zone_impl::get_zone_type_id() const
{
    return m_zone_type_id.get(m_json_value, "zone_type_id");
}

bool zone_impl::get_default_allowed() const
{
    return m_default_allowed.get(m_json_value, "default_allowed");
}

int zone_impl::get_priority() const
{
    return m_priority.get(m_json_value, "priority");
}

// A zone from a message with "ts" 1700000000 and "ms" 5 gives timestamp(1700000000, 5); the same
// "plist" passed as a json_object gives its "updated_at" instead.
orvix::libs::context_utils::timestamp zone_impl::get_updated_at() const
{
    return view_utils::get_updated_at(m_json_notify, m_json_value, m_ts, m_ms, m_updated_at);
}

boost::optional<const std::string&> zone_impl::get_trackable_object_uid() const
{
    return m_trackable_object_uid.get(m_json_value, "trackable_object_uid");
}

const zone::zone_geometry& zone_impl::get_zone_geometry() const
{
    return m_zone_geometry.get(m_json_value, "zone_geometry");
}

// A true result doesn't show that anything was visited: absent, empty and fully walked lists all
// give it.
bool zone_impl::for_each_trackable_in_zone(trackable_in_zone_callback _callback) const
{
    const auto trackables = m_trackables_in_zone.get(m_json_value, "trackables_in_zone");
    if (!trackables) {
        return true;
    }
    for (const trackable_in_zone_impl& trackable : *trackables) {
        if (!_callback(trackable)) {
            return false;
        }
    }
    return true;
}

// Unlike the points and trackables, these are returned directly instead of walked, and the field
// has no optional_value around it.
zone::zone_exceptions zone_impl::get_zone_exceptions() const
{
    return m_zone_exceptions.get(m_json_value, "zone_exceptions");
}

zone::zone_exceptions_groups zone_impl::get_zone_exceptions_groups() const
{
    return m_zone_exceptions_groups.get(m_json_value, "zone_exceptions_groups");
}

boost::optional<const zone::user_params&> zone_impl::get_user_params() const
{
    return m_user_params.get(m_json_value, "user_params");
}

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
