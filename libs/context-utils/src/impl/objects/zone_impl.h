/*
 * Declares a zone that owns one JSON copy and the views that read parts of it. Geometry, points,
 * trackables and user parameters each have a nested class holding a reference into that copy and
 * lazy fields of its own. Lists of objects are offered through callback walks and left unsorted,
 * while the two lists of strings are sorted and returned by getters. A zone built from a message
 * also keeps the message, for the update time.
 */
#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "context_utils/objects/zone.h"
#include "json_value.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace objects {

// A zone over its own copy of the object's JSON; made in place and never
// copied or moved, since the nested views refer into that JSON.
class zone_impl : public zone
{
public:
    class point_impl : public zone::point
    {
    public:
        explicit point_impl(const Json::Value& _json_value);
        int get_x() const override;
        int get_y() const override;

    private:
        // Refers to one element of "positions"; a callback must not keep the point beyond the life
        // of the zone.
        const Json::Value& m_json_value;
        lazy_value<numeric_value> m_x;
        lazy_value<numeric_value> m_y;
    };

    class zone_geometry_impl : public zone::zone_geometry
    {
    public:
        explicit zone_geometry_impl(const Json::Value& _json_value);
        boost::optional<int> get_radius() const override;
        bool for_each_point(point_callback _callback) const override;

    private:
        const Json::Value& m_json_value;
        lazy_value<optional_value<numeric_value>> m_radius;
        // Left unsorted on purpose of the type argument: the callback receives a point without an
        // index, so the order of the walk is all that tells a caller which point comes where.
        lazy_value<optional_value<array_value<object_value<zone::point, point_impl>, do_not_sort_values>>> m_positions;
    };

    // One element of "trackables_in_zone", with its values split over two levels: the uid lies in
    // the element, the coordinates and the time under "entered".
    class trackable_in_zone_impl : public zone::trackable_in_zone
    {
    public:
        explicit trackable_in_zone_impl(const Json::Value& _json_value);
        const std::string& get_uid() const override;
        int get_x() const override;
        int get_y() const override;
        int get_z() const override;
        orvix::libs::context_utils::timestamp get_time() const override;

    private:
        // Of the getters, only get_uid reads this; the others go through m_json_entered.
        const Json::Value& m_json_value;
        // The element's "entered" (null when it has none).
        const Json::Value& m_json_entered;
        lazy_value<string_value> m_uid;
        lazy_value<numeric_value> m_x;
        lazy_value<numeric_value> m_y;
        lazy_value<numeric_value> m_z;
        lazy_value<timestamp_value> m_time;
    };

    class user_params_impl : public zone::user_params
    {
    public:
        explicit user_params_impl(const Json::Value& _json_value);
        boost::optional<unsigned int> get_max_occupancy() const override;

    private:
        const Json::Value& m_json_value;
        lazy_value<optional_value<unumeric_value>> m_max_occupancy;
    };

    explicit zone_impl(const json_notify& _json_notify);
    explicit zone_impl(const json_object& _json_object);

    // Moves are ruled out as well, since declared copy operations keep the compiler from
    // generating them.
    zone_impl(const zone_impl&) = delete;
    zone_impl& operator=(const zone_impl&) = delete;

    const std::string& get_uid() const override;
    const std::string& get_project_uid() const override;
    boost::optional<unsigned int> get_zone_id() const override;
    const std::string& get_name() const override;
    boost::optional<const std::string&> get_sublocation_uid() const override;
    bool get_active() const override;
    const std::string& get_shape() const override;
    const std::string& get_zone_type_name() const override;
    unsigned int get_zone_alarm_level() const override;
    boost::optional<unsigned int> get_sublocation_id() const override;
    unsigned int get_zone_type_id() const override;
    bool get_default_allowed() const override;
    int get_priority() const override;
    orvix::libs::context_utils::timestamp get_updated_at() const override;
    boost::optional<const std::string&> get_trackable_object_uid() const override;
    // A bare reference, whereas get_user_params returns an optional that must be tested before
    // use.
    const zone_geometry& get_zone_geometry() const override;
    // Returns false only if the callback returned false for some trackable, which also ends the
    // walk there.
    bool for_each_trackable_in_zone(trackable_in_zone_callback _callback) const override;
    zone_exceptions get_zone_exceptions() const override;
    zone_exceptions_groups get_zone_exceptions_groups() const override;
    boost::optional<const user_params&> get_user_params() const override;

private:
    lazy_value<string_value> m_uid;
    lazy_value<string_value> m_project_uid;
    lazy_value<optional_value<uint_value>> m_zone_id;
    lazy_value<string_value> m_name;
    lazy_value<optional_value<string_value>> m_sublocation_uid;
    lazy_value<bool_value> m_active;
    lazy_value<string_value> m_shape;
    lazy_value<string_value> m_zone_type_name;
    lazy_value<uint_value> m_zone_alarm_level;
    lazy_value<optional_value<uint_value>> m_sublocation_id;
    lazy_value<uint_value> m_zone_type_id;
    lazy_value<bool_value> m_default_allowed;
    // Uses int_value, while the radius and the coordinates use numeric_value, though the getters
    // for all of them deal in int; check the field, not the getter, to see which reader applies.
    lazy_value<int_value> m_priority;
    // m_ts and m_ms are filled from the message and m_updated_at from the object, so a given zone
    // uses either the pair or the single field.
    lazy_value<uint_value> m_ts;
    lazy_value<uint_value> m_ms;
    lazy_value<timestamp_value> m_updated_at;
    lazy_value<optional_value<string_value>> m_trackable_object_uid;
    lazy_value<object_value<zone::zone_geometry, zone_geometry_impl>> m_zone_geometry;
    // Each element becomes a trackable view, the list keeps do_not_sort_values, and the outer
    // optional_value lets for_each_trackable_in_zone treat a missing list as a finished walk.
    lazy_value<optional_value<
        array_value<object_value<zone::trackable_in_zone, trackable_in_zone_impl>, do_not_sort_values>>>
        m_trackables_in_zone;
    // With sort_values, the order of the strings in the JSON is not one that callers can rely on.
    lazy_value<array_value<string_value, sort_values>> m_zone_exceptions;
    lazy_value<array_value<string_value, sort_values>> m_zone_exceptions_groups;
    lazy_value<optional_value<object_value<zone::user_params, user_params_impl>>> m_user_params;
    // The nested views refer into this value, so changing it after construction could leave them
    // with dangling references.
    Json::Value m_json_value;
    // Holds a value only for zones built from a json_notify; get_updated_at branches on that.
    boost::optional<Json::Value> m_json_notify;
};

}  // namespace objects
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
