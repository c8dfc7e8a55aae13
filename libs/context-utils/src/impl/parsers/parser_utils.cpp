/*
 * Reads single members of JSON objects with a strict type check. The try_ getters do the lookup
 * and the check, and give empty when the member does not fit. The throwing getters for plain types
 * wrap them through one helper that turns empty into an exception, so both forms accept exactly
 * the same values. Time texts go through iso8601_time first and are then converted to a timestamp.
 */
#include "parsers/parser_utils.h"

#include <ctime>

#include "parsers/iso8601_time.h"

namespace orvix {
namespace libs {
namespace context_utils {
namespace parsers {

namespace {

// _key stands in for a null _description, so errors always carry a name; an empty description is
// not null and is used as it is.
const char* name_of(const char* _key, const char* _description)
{
    return _description != nullptr ? _description : _key;
}

// Unwraps the result of a try_ getter or throws. The exception maker comes in as a pointer because
// it is a private member of parser_utils, which this free function cannot name; it is called only
// on failure, so a successful read builds no message.
template <typename T>
T required(boost::optional<T> _value, const char* _key, const char* _description, const char* _type_name,
           std::logic_error (*_make_exception)(const char*, const char*, const char*))
{
    if (!_value) {
        throw _make_exception(_key, _description, _type_name);
    }
    return std::move(*_value);
}

// The milliseconds are handed on as read and may exceed 999. parse_time has already made sure that
// the seconds together with them fit 32 bits.
orvix::libs::context_utils::timestamp to_timestamp(const iso8601_time::time& _time)
{
    return orvix::libs::context_utils::timestamp(static_cast<time_t>(_time.ts), _time.ms);
}

}  // namespace

std::logic_error parser_utils::make_exception(const char* _key, const char* _description, const char* _type_name)
{
    return std::logic_error(std::string("context-utils: \"") + name_of(_key, _description) + "\" is not " +
                            _type_name + "!");
}

boost::optional<std::string> parser_utils::try_get_string(const Json::Value& _object, const char* _key)
{
    // The const lookup adds nothing to the object: an absent key yields a null value, which fails
    // the type check. Absent, null and mistyped members therefore look alike to the caller, here
    // and in the getters below.
    const Json::Value& value = _object[_key];
    return value.isString() ? boost::optional<std::string>(value.asString()) : boost::optional<std::string>();
}

boost::optional<bool> parser_utils::try_get_bool(const Json::Value& _object, const char* _key)
{
    const Json::Value& value = _object[_key];
    return value.isBool() ? boost::optional<bool>(value.asBool()) : boost::optional<bool>();
}

// Here 7.0 gives 7, while 7.5 and 3000000000 give empty.
boost::optional<int> parser_utils::try_get_int(const Json::Value& _object, const char* _key)
{
    const Json::Value& value = _object[_key];
    return value.isInt() ? boost::optional<int>(value.asInt()) : boost::optional<int>();
}

// Looser than try_get_int: 7.9 gives 7 and -7.9 gives -7. It can also throw despite its prefix,
// since the type check does not cover the range.
boost::optional<int> parser_utils::try_get_number(const Json::Value& _object, const char* _key)
{
    const Json::Value& value = _object[_key];
    // A number outside the int range fails here with the JSON library's error.
    return value.isNumeric() ? boost::optional<int>(value.asInt()) : boost::optional<int>();
}

boost::optional<unsigned int> parser_utils::try_get_uint(const Json::Value& _object, const char* _key)
{
    const Json::Value& value = _object[_key];
    // 3000000000 passes here though try_get_int refuses it; -1 gives empty.
    return value.isUInt() ? boost::optional<unsigned int>(value.asUInt()) : boost::optional<unsigned int>();
}

// Empty has two causes that the caller cannot tell apart: the member is not a string, or
// parse_time refused its text.
boost::optional<orvix::libs::core::timestamp> parser_utils::try_get_iso8601_timestamp(const Json::Value& _object,
                                                                                     const char* _key)
{
    const boost::optional<std::string> text = try_get_string(_object, _key);
    if (!text) {
        return boost::none;
    }
    const boost::optional<iso8601_time::time> time = iso8601_time::parse_time(*text);
    if (!time) {
        return boost::none;
    }
    return to_timestamp(*time);
}

std::string parser_utils::get_string(const Json::Value& _object, const char* _key, const char* _description)
{
    return required(try_get_string(_object, _key), _key, _description, "a string", &make_exception);
}

bool parser_utils::get_bool(const Json::Value& _object, const char* _key, const char* _description)
{
    return required(try_get_bool(_object, _key), _key, _description, "a bool", &make_exception);
}

int parser_utils::get_int(const Json::Value& _object, const char* _key, const char* _description)
{
    return required(try_get_int(_object, _key), _key, _description, "an int", &make_exception);
}

int parser_utils::get_number(const Json::Value& _object, const char* _key, const char* _description)
{
    return required(try_get_number(_object, _key), _key, _description, "a number", &make_exception);
}

unsigned int parser_utils::get_uint(const Json::Value& _object, const char* _key, const char* _description)
{
    return required(try_get_uint(_object, _key), _key, _description, "an uint", &make_exception);
}

// Unlike the try_ form, this keeps the two failures apart: a member that is not a string fails in
// get_string with "is not a string", a refused text with "failed to parse timestamp".
orvix::libs::context_utils::timestamp parser_utils::get_iso8601_timestamp(const Json::Value& _object,
                                                                          const char* _key, const char* _description)
{
    const std::string text = get_string(_object, _key, _description);
    const boost::optional<iso8601_time::time> time = iso8601_time::parse_time(text);
    if (!time) {
        throw std::logic_error(std::string("context-utils: failed to parse timestamp: \"") +
                               name_of(_key, _description) + "\"");
    }
    return to_timestamp(*time);
}

}  // namespace parsers
}  // namespace context_utils
}  // namespace libs
}  // namespace orvix
