/*
 * Reads the fields of one alarm from JSON each time a getter is called. Nothing is checked in
 * advance, so a bad field shows up only when its own getter runs. Required fields throw
 * std::logic_error when absent or of another type, while optional ones come back empty. The time
 * has two sources: the notify message when there is one, else the alarm's own text.
 */
#include "parsers/alarm_impl.h"

#include <stdexcept>

#include "parsers/iso8601_time.h"
#include "parsers/parser_utils.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

namespace {

// _key is looked up and _name is what the error reports; they differ for a nested member, whose
// key alone would not show its place. An absent key reads as null and so fails like a wrong type.
std::string get_string(const Json::Value& _object, const char* _key, const char* _name)
{
    const Json::Value& value = _object[_key];
    if (!value.isString()) {
        throw std::logic_error(std::string("context-utils: ") + _name + " is not a string!");
    }
    return value.asString();
}

// The notify message's "ts" or "ms", an int handed out as unsigned.
unsigned int get_notify_field(const Json::Value& _json_notify, const char* _key)
{
    const Json::Value& value = _json_notify[_key];
    // The check also bounds the value: 2147483648 is refused although the unsigned result could
    // hold it.
    if (!value.isInt()) {
        throw std::logic_error(std::string("context-utils: ") + _key + " is not an int!");
    }
    return static_cast<unsigned int>(value.asInt());
}

// The alarm's own "ts" text.
iso8601_time::time get_own_time(const Json::Value& _json_value)
{
    const std::string text = get_string(_json_value, "ts", "ts");
    const boost::optional<iso8601_time::time> time = iso8601_time::parse_time(text);
    if (!time) {
        throw std::logic_error("context-utils: failed to parse timestamp: \"ts\"");
    }
    return *time;
}

}  // namespace

alarm_impl::alarm_impl(const Json::Value& _json_value, const boost::optional<const Json::Value&>& _json_notify)
    : m_json_value(_json_value)
    , m_json_notify(_json_notify)
{
}

std::string alarm_impl::get_uid()
{
    return get_string(m_json_value, "uid", "uid");
}

std::string alarm_impl::get_mac_address()
{
    return get_string(m_json_value, "mac_address", "mac_address");
}

std::string alarm_impl::get_alarm_name()
{
    return get_string(m_json_value, "alarm_name", "alarm_name");
}

std::string alarm_impl::get_text()
{
    // Without "additional_info" the lookup passes through a null value and ends in the same error
    // as a missing "text".
    return get_string(m_json_value["additional_info"], "text", "additional_info.text");
}

boost::optional<unsigned int> alarm_impl::get_zone_alarm_level()
{
    const boost::optional<int> level = parser_utils::try_get_int(m_json_value["additional_info"], "zone_alarm_level");
    return level ? boost::optional<unsigned int>(static_cast<unsigned int>(*level)) : boost::optional<unsigned int>();
}

boost::optional<std::string> alarm_impl::get_zone_violation_type()
{
    return parser_utils::try_get_string(m_json_value["additional_info"], "zone_violation_type");
}

boost::optional<std::string> alarm_impl::get_zone_uid()
{
    return parser_utils::try_get_string(m_json_value["additional_info"], "zone_uid");
}

// A message's time wins outright: the alarm's own "ts" text is then not read at all. Without a
// message, "1970-01-01T00:01:05.250Z" gives 65 here and 250 from get_ms.
unsigned int alarm_impl::get_ts()
{
    if (m_json_notify) {
        return get_notify_field(*m_json_notify, "ts");
    }
    return get_own_time(m_json_value).ts;
}

// Must choose the source by the same test as get_ts, or the seconds and milliseconds could belong
// to different instants.
unsigned int alarm_impl::get_ms()
{
    if (m_json_notify) {
        return get_notify_field(*m_json_notify, "ms");
    }
    return get_own_time(m_json_value).ms;
}

boost::optional<std::string> alarm_impl::get_sublocation_uid()
{
    return parser_utils::try_get_string(m_json_value, "sublocation_uid");
}

boost::optional<int> alarm_impl::get_x()
{
    // Absent and mistyped both give empty; 3.0 is read as 3, but 3.5 gives empty.
    return parser_utils::try_get_int(m_json_value, "x");
}

boost::optional<int> alarm_impl::get_y()
{
    return parser_utils::try_get_int(m_json_value, "y");
}

boost::optional<int> alarm_impl::get_z()
{
    return parser_utils::try_get_int(m_json_value, "z");
}

std::string alarm_impl::get_obj_uid()
{
    return get_string(m_json_value, "obj_uid", "obj_uid");
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
