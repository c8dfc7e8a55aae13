/*
 * Reads a trackable object association out of a parsed notify message, on demand and without
 * caching. The association's own members come from the plist through get_string, and the ISO 8601
 * texts among them go on through parse_time; get_ts turns to the whole message instead. A plist
 * member of the wrong kind shows up as std::logic_error when its getter is called, not at
 * construction.
 */
#include "parsers/trackable_object_association_impl.h"

#include <ctime>
#include <stdexcept>

#include "parsers/iso8601_time.h"
#include "parsers/notify_time.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

namespace {

// The text that marks an association without an end.
const char* const no_removal_time = "9999-12-31T23:59:59.000Z";

std::string get_string(const Json::Value& _object, const char* _key)
{
    const Json::Value& value = _object[_key];
    // A missing key yields the JSON library's null value, which is not a string, so absent, null
    // and numeric members all throw here instead of being turned into text by asString.
    if (!value.isString()) {
        throw std::logic_error(std::string("context-utils: ") + _key + " is not a string!");
    }
    return value.asString();
}

orvix::libs::context_utils::timestamp parse_time(const std::string& _text, const char* _key)
{
    const boost::optional<iso8601_time::time> time = iso8601_time::parse_time(_text);
    if (!time) {
        // The exception names the key but not the text that failed to parse.
        throw std::logic_error(std::string("context-utils: failed to parse timestamp: \"") + _key + "\"");
    }
    return orvix::libs::context_utils::timestamp(static_cast<time_t>(time->ts), time->ms);
}

}  // namespace

trackable_object_association_impl::trackable_object_association_impl(const Json::Value& _json_value,
                                                                     const Json::Value& _json_notify)
    : m_json_value(_json_value)
    , m_json_notify(_json_notify)
{
}

orvix::libs::context_utils::timestamp trackable_object_association_impl::get_ts()
{
    return read_notify_time(m_json_notify);
}

std::string trackable_object_association_impl::get_project_uid()
{
    return get_string(m_json_value, "project_uid");
}

std::string trackable_object_association_impl::get_mac_address()
{
    return get_string(m_json_value, "mac_address");
}

std::string trackable_object_association_impl::get_trackable_object_uid()
{
    return get_string(m_json_value, "trob_uid");
}

orvix::libs::context_utils::timestamp trackable_object_association_impl::get_created_at()
{
    return parse_time(get_string(m_json_value, "created_at"), "created_at");
}

boost::optional<orvix::libs::core::timestamp> trackable_object_association_impl::get_removed_at()
{
    const std::string text = get_string(m_json_value, "removed_at");
    // The match is on the exact text, before any parsing: "9999-12-31T23:59:59.000Z" gives none,
    // while "9999-12-31T23:59:59Z" goes on to parse_time. A missing removed_at has already thrown
    // in get_string, so it does not count as an open end.
    if (text == no_removal_time) {
        return boost::none;
    }
    return parse_time(text, "removed_at");
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
