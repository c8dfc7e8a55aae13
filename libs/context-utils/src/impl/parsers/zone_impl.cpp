/*
 * Reads a zone from JSON that came either as an element of a server list or as the plist of a
 * notify message. Plain members are looked up at each call, and the exception lists are handed out
 * as ranges over the document. Points and the trackables in the zone are visited through
 * callbacks, each wrapped in a reader that lives for one iteration. A notify message, when
 * present, supplies the time in place of "updated_at".
 */
#include "parsers/zone_impl.h"

#include <stdexcept>

#include "parsers/parser_utils.h"
#include "parsers/string_range.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

zone_impl::point_impl::point_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

int zone_impl::point_impl::get_x()
{
    return parser_utils::get_number(m_json_value, "x");
}

int zone_impl::point_impl::get_y()
{
    return parser_utils::get_number(m_json_value, "y");
}

zone_impl::trackable_in_zone_impl::trackable_in_zone_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

std::string zone_impl::trackable_in_zone_impl::get_uid()
{
    return parser_utils::get_string(m_json_value, "uid");
}

int zone_impl::trackable_in_zone_impl::get_x()
{
    // The value is looked up as "x" inside "entered"; the dotted text carries the full path, since
    // the bare key would not show the parent.
    return parser_utils::get_number(m_json_value["entered"], "x", "entered.x");
}

int zone_impl::trackable_in_zone_impl::get_y()
{
    return parser_utils::get_number(m_json_value["entered"], "y", "entered.y");
}

int zone_impl::trackable_in_zone_impl::get_z()
{
    return parser_utils::get_number(m_json_value["entered"], "z", "entered.z");
}

orvix::libs::context_utils::timestamp zone_impl::trackable_in_zone_impl::get_time()
{
    return parser_utils::get_iso8601_timestamp(m_json_value["entered"], "time", "entered.time");
}

zone_impl::zone_impl(const Json::Value& _json_value, const boost::optional<const Json::Value&>& _json_notify)
    : m_json_value(_json_value)
    , m_json_notify(_json_notify)
{
}

std::string zone_impl::get_uid()
{
    return parser_utils::get_string(m_json_value, "uid");
}

std::string zone_impl::get_project_uid()
{
    return parser_utils::get_string(m_json_value, "project_uid");
}

std::string zone_impl::get_name()
{
    return parser_utils::get_string(m_json_value, "name");
}

boost::optional<std::string> zone_impl::get_sublocation_uid()
{
    return parser_utils::try_get_string(m_json_value, "sublocation_uid");
}

bool zone_impl::get_active()
{
    return parser_utils::get_bool(m_json_value, "active");
}

std::string zone_impl::get_shape()
{
    return parser_utils::get_string(m_json_value, "shape");
}

std::string zone_impl::get_zone_type_name()
{
    return parser_utils::get_string(m_json_value, "zone_type_name");
}

unsigned int zone_impl::get_zone_alarm_level()
{
    return parser_utils::get_uint(m_json_value, "zone_alarm_level");
}

bool zone_impl::get_default_allowed()
{
    return parser_utils::get_bool(m_json_value, "default_allowed");
}

int zone_impl::get_priority()
{
    return parser_utils::get_int(m_json_value, "priority");
}

unsigned int zone_impl::get_ts()
{
    // The message's own time wins whenever there is a message; its content is not checked first,
    // so a message without "ts" does not fall back to "updated_at". Keep this choice the same in
    // get_ms.
    if (m_json_notify) {
        return parser_utils::get_uint(*m_json_notify, "ts");
    }
    return static_cast<unsigned int>(parser_utils::get_iso8601_timestamp(m_json_value, "updated_at").get_ts());
}

unsigned int zone_impl::get_ms()
{
    if (m_json_notify) {
        return parser_utils::get_uint(*m_json_notify, "ms");
    }
    return parser_utils::get_iso8601_timestamp(m_json_value, "updated_at").get_ms();
}

boost::optional<std::string> zone_impl::get_trackable_object_uid()
{
    return parser_utils::try_get_string(m_json_value, "trackable_object_uid");
}

boost::optional<int> zone_impl::get_radius()
{
    // The radius belongs to "zone_geometry", next to the positions that for_each_point walks, and
    // is optional.
    return parser_utils::try_get_number(m_json_value["zone_geometry"], "radius");
}

bool zone_impl::for_each_point(point_callback _callback)
{
    const Json::Value& positions = m_json_value["zone_geometry"]["positions"];
    // A missing "zone_geometry" or "positions" ends up here as the JSON null value and counts as a
    // finished walk over no points.
    if (!positions.isArray()) {
        return true;
    }
    for (const Json::Value& element : positions) {
        point_impl point(element);
        // Points come in array order. If the callback returns false at the second of three points,
        // the third is not visited and the result is false.
        if (!_callback(point)) {
            return false;
        }
    }
    return true;
}

zone::zone_exceptions zone_impl::get_zone_exceptions()
{
    const Json::Value& array = m_json_value["zone_exceptions"];
    // The list is mandatory here, unlike the groups of a trackable object: a missing one throws,
    // while an empty array gives an empty range.
    if (!array.isArray()) {
        throw std::logic_error("context-utils: zone_exceptions is not an array!");
    }
    return make_string_range(array);
}

zone::zone_exceptions_groups zone_impl::get_zone_exceptions_groups()
{
    const Json::Value& array = m_json_value["zone_exceptions_groups"];
    if (!array.isArray()) {
        throw std::logic_error("context-utils: zone_exceptions_groups is not an array!");
    }
    // Elements are converted to text only when the range is read, so the document must still be
    // alive then.
    return make_string_range(array);
}

bool zone_impl::for_each_trackable_in_zone(trackable_in_zone_callback _callback)
{
    const Json::Value& trackables = m_json_value["trackables_in_zone"];
    // As with the points, no array means nothing to visit, and the result is true.
    if (!trackables.isArray()) {
        return true;
    }
    for (const Json::Value& element : trackables) {
        // The wrapper is a local that is gone after this iteration, so the callback must copy what
        // it wants to keep.
        trackable_in_zone_impl trackable(element);
        if (!_callback(trackable)) {
            return false;
        }
    }
    return true;
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
