/*
 * Reads the fields of one position message straight from its JSON, checking the type on each call
 * and throwing core::exception with the member's path when it does not fit. The trackable's uid
 * and the time stand at the top level of the message; the other fields are looked up under "data".
 * Getters are independent of each other and can be called in any order.
 */
#include "parsers/pos_impl.h"

#include "core/exception.h"
#include "core/json.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

namespace core = orvix::libs::core;

namespace {

// A message without "data" gives null at both steps, so the getter reports its own member, such as
// "data.x is not a number!". The reference returned points into the message or to the library's
// null value, not to a local.
const Json::Value& data_member(const Json::Value& _message, const char* _key)
{
    return _message["data"][_key];
}

}  // namespace

pos_impl::pos_impl(const Json::Value& _json_value)
    : m_json_value(_json_value)
{
}

// The view returned owns no characters, as with the other text getters here: a caller that needs
// the text for longer than the message lives must copy it.
boost::string_view pos_impl::get_trackable_uid()
{
    const Json::Value& value = m_json_value["tk_uid"];
    if (!value.isString()) {
        throw core::exception("context-utils: pos: tk_uid is not a string!", CORE_LOCATION);
    }
    return core::json::as_string_view(value);
}

orvix::libs::context_utils::timestamp pos_impl::get_ts()
{
    // The time is a text here, not the int that a notify message carries under the same key.
    const Json::Value& value = m_json_value["ts"];
    if (!value.isString()) {
        throw core::exception("context-utils: pos: ts is not a string!", CORE_LOCATION);
    }
    // A text the timestamp cannot read fails with the timestamp's own exception.
    return orvix::libs::context_utils::timestamp(core::json::as_string_view(value));
}

int pos_impl::get_x()
{
    const Json::Value& value = data_member(m_json_value, "x");
    if (!value.isNumeric()) {
        throw core::exception("context-utils: pos: data.x is not a number!", CORE_LOCATION);
    }
    // A real loses its fraction: 12.9 gives 12 and -12.9 gives -12. A number outside the int range
    // passes the check above and fails here with the JSON library's error instead of
    // core::exception. The same holds for y and z.
    return value.asInt();
}

int pos_impl::get_y()
{
    const Json::Value& value = data_member(m_json_value, "y");
    if (!value.isNumeric()) {
        throw core::exception("context-utils: pos: data.y is not a number!", CORE_LOCATION);
    }
    return value.asInt();
}

int pos_impl::get_z()
{
    const Json::Value& value = data_member(m_json_value, "z");
    if (!value.isNumeric()) {
        throw core::exception("context-utils: pos: data.z is not a number!", CORE_LOCATION);
    }
    return value.asInt();
}

boost::string_view pos_impl::get_type()
{
    const Json::Value& value = data_member(m_json_value, "type");
    if (!value.isString()) {
        throw core::exception("context-utils: pos: data.type is not a string!", CORE_LOCATION);
    }
    return core::json::as_string_view(value);
}

boost::string_view pos_impl::get_sublocation_uid()
{
    const Json::Value& value = data_member(m_json_value, "sl_uid");
    if (!value.isString()) {
        throw core::exception("context-utils: pos: data.sl_uid is not a string!", CORE_LOCATION);
    }
    return core::json::as_string_view(value);
}

unsigned int pos_impl::get_fom()
{
    const Json::Value& value = data_member(m_json_value, "fom");
    // Stricter than the coordinates: 2.5 and -1 are refused, not truncated or wrapped, while 2.0
    // is accepted as 2.
    if (!value.isUInt()) {
        throw core::exception("context-utils: pos: data.fom is not an uint!", CORE_LOCATION);
    }
    return value.asUInt();
}

boost::string_view pos_impl::get_mac()
{
    const Json::Value& value = data_member(m_json_value, "mac");
    if (!value.isString()) {
        throw core::exception("context-utils: pos: data.mac is not a string!", CORE_LOCATION);
    }
    return core::json::as_string_view(value);
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
