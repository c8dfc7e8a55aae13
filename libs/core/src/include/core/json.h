#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include <boost/format.hpp>
#include <boost/locale/utf.hpp>
#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "core/exception.h"
#include "core/logger.h"
#include "core/source_location.h"

namespace orvix {
namespace libs {
namespace core {
namespace json {

namespace detail {

// A view's characters as a range the JSON library accepts; an empty view may
// have no storage at all.
inline std::pair<const char*, const char*> char_range(const boost::string_view& _text)
{
    const char* begin = _text.data() != nullptr ? _text.data() : "";
    return {begin, begin + _text.size()};
}

}  // namespace detail

struct parse_result
{
    Json::Value result;  // null after a failure
    bool ok;
    std::string error;  // the reader's error text; empty after success
};

// Compact text: no blanks or line breaks, members in ascending byte order of
// their keys; strings escape only the quote, the backslash and control
// characters, every other byte (UTF-8 included) is written unchanged.
inline std::string to_string(const Json::Value& _value)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream stream;
    writer->write(_value, &stream);
    return stream.str();
}

// Reads texts as try_parse does; made once for many texts, it saves setting a
// reader up for each. One thread at a time.
class reader
{
public:
    reader()
    {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        m_reader.reset(builder.newCharReader());
    }

    parse_result try_parse(boost::string_view _text)
    {
        const auto range = detail::char_range(_text);
        parse_result parsed{Json::Value(), false, std::string()};
        try {
            parsed.ok = m_reader->parse(range.first, range.second, &parsed.result, &parsed.error);
        } catch (const std::exception& e) {
            // The reader throws instead of failing for some texts, for example
            // nesting deeper than its limit ("Exceeded stackLimit in readValue()").
            parsed.ok = false;
            parsed.error = e.what();
        }
        if (!parsed.ok) {
            parsed.result = Json::Value();
        } else {
            parsed.error.clear();
        }
        return parsed;
    }

private:
    std::unique_ptr<Json::CharReader> m_reader;
};

// Comments are skipped, text after the first complete value is ignored and of
// two members with one name the later one is kept. Never throws.
inline parse_result try_parse(boost::string_view _text)
{
    return reader().try_parse(_text);
}

// Throws "parse error: " with the reader's error text at the given location.
inline Json::Value parse(boost::string_view _text, source_location _location)
{
    parse_result parsed = try_parse(_text);
    if (!parsed.ok) {
        throw exception("parse error: " + parsed.error, _location);
    }
    return std::move(parsed.result);
}

// Whether the bytes are well-formed UTF-8: no stray continuation byte, no cut
// sequence, no overlong form, nothing past U+10FFFF and no surrogate (which is
// what the reader makes of an escaped lone "\udc00"). The reader itself takes
// any bytes, so a text meant for strict consumers is checked here.
inline bool is_utf8(boost::string_view _text)
{
    const char* position = _text.data();
    const char* const end = position + _text.size();
    while (position != end) {
        if (static_cast<unsigned char>(*position) < 0x80) {
            ++position;
            continue;
        }
        const auto code_point = boost::locale::utf::utf_traits<char>::decode(position, end);
        if (code_point == boost::locale::utf::illegal || code_point == boost::locale::utf::incomplete) {
            return false;
        }
    }
    return true;
}

// The member, or none when it is absent or null. The value must be an object
// or null: for any other kind the JSON library throws its logic error.
inline boost::optional<const Json::Value&> find_value(const Json::Value& _value, boost::string_view _key)
{
    const auto range = detail::char_range(_key);
    const Json::Value* member = _value.find(range.first, range.second);
    if (member == nullptr || member->isNull()) {
        return boost::none;
    }
    return *member;
}

// A string value holding exactly the view's characters.
inline Json::Value make_value(const boost::string_view& _text)
{
    const auto range = detail::char_range(_text);
    return Json::Value(range.first, range.second);
}

// The string's bytes inside the value (valid while the value lives); empty
// when the value is not a string.
inline boost::string_view as_string_view(const Json::Value& _value)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!_value.isString() || !_value.getString(&begin, &end)) {
        return boost::string_view();
    }
    return boost::string_view(begin, static_cast<size_t>(end - begin));
}

inline boost::optional<boost::string_view> try_string_view(const Json::Value& _value)
{
    if (!_value.isString()) {
        return boost::none;
    }
    return as_string_view(_value);
}

inline boost::optional<int> try_int(const Json::Value& _value)
{
    return _value.isInt() ? boost::make_optional(_value.asInt()) : boost::none;
}

inline boost::optional<unsigned int> try_uint(const Json::Value& _value)
{
    return _value.isUInt() ? boost::make_optional(_value.asUInt()) : boost::none;
}

inline boost::optional<bool> try_bool(const Json::Value& _value)
{
    return _value.isBool() ? boost::make_optional(_value.asBool()) : boost::none;
}

inline boost::optional<const Json::Value&> try_object(const Json::Value& _value)
{
    if (!_value.isObject()) {
        return boost::none;
    }
    return _value;
}

// Checks the members of a message one by one: each failed check logs one
// message, "<creator's file:line> <name>: <text>", and clears ok() for good,
// so that a caller reads every field first and decides once at the end.
class validator
{
public:
    validator(std::string _key, const component_logger& _logger, component_logger::log_method _method,
              source_location _location)
        : validator(std::move(_key), _logger, _method, _location, boost::none)
    {
    }

    // Messages at error level.
    validator(std::string _key, const component_logger& _logger, source_location _location)
        : validator(std::move(_key), _logger, &component_logger::error, _location, boost::none)
    {
    }

    // Messages at error level, each also written to the stream as
    // "<name>: <text>" and a line feed.
    validator(std::string _key, const component_logger& _logger, std::ostream& _stream, source_location _location)
        : validator(std::move(_key), _logger, &component_logger::error, _location, _stream)
    {
    }

    bool ok() const { return m_ok; }

    // The member; a missing or null one is reported.
    boost::optional<const Json::Value&> find_value(const Json::Value& _value, boost::string_view _key,
                                                   boost::string_view _context)
    {
        auto member = json::find_value(_value, _key);
        if (!member) {
            fail(boost::format("could not find '%1%' in object '%2%'") % _key % _context);
        }
        return member;
    }

    boost::optional<boost::string_view> get_string_view(const Json::Value& _value, boost::string_view _key,
                                                         boost::string_view _context)
    {
        return get(_value, _key, _context, "a string", &try_string_view);
    }

    boost::optional<int> get_int(const Json::Value& _value, boost::string_view _key, boost::string_view _context)
    {
        return get(_value, _key, _context, "an int", &try_int);
    }

    boost::optional<unsigned int> get_uint(const Json::Value& _value, boost::string_view _key,
                                           boost::string_view _context)
    {
        return get(_value, _key, _context, "an uint", &try_uint);
    }

    boost::optional<std::uint64_t> get_uint64(const Json::Value& _value, boost::string_view _key,
                                              boost::string_view _context)
    {
        return get(_value, _key, _context, "an uint64", [](const Json::Value& _member) {
            return _member.isUInt64() ? boost::make_optional<std::uint64_t>(_member.asUInt64()) : boost::none;
        });
    }

    // Any number.
    boost::optional<double> get_double(const Json::Value& _value, boost::string_view _key,
                                       boost::string_view _context)
    {
        return get(_value, _key, _context, "a double", [](const Json::Value& _member) {
            return _member.isNumeric() ? boost::make_optional(_member.asDouble()) : boost::none;
        });
    }

    boost::optional<bool> get_bool(const Json::Value& _value, boost::string_view _key, boost::string_view _context)
    {
        return get(_value, _key, _context, "a bool", &try_bool);
    }

    boost::optional<const Json::Value&> get_object(const Json::Value& _value, boost::string_view _key,
                                                   boost::string_view _context)
    {
        return get(_value, _key, _context, "an object", &try_object);
    }

    boost::optional<const Json::Value&> get_array(const Json::Value& _value, boost::string_view _key,
                                                  boost::string_view _context)
    {
        return get(_value, _key, _context, "an array", [](const Json::Value& _member) {
            return _member.isArray() ? boost::optional<const Json::Value&>(_member) : boost::none;
        });
    }

    // A text that is written out as it is; bytes that are not UTF-8 are
    // reported under the key and label of where the text came from.
    bool ensure_utf8(boost::string_view _text, boost::string_view _key, boost::string_view _context)
    {
        if (!is_utf8(_text)) {
            fail(boost::format("'%1%' in '%2%' is not valid UTF-8") % _key % _context);
        }
        return ok();
    }

    // The parsed value; a failed parse is reported with the reader's text.
    const Json::Value& ensure_ok(const parse_result& _parsed, boost::string_view _name)
    {
        if (!_parsed.ok) {
            fail(boost::format("Can not parse json: %1%, error: %2%") % _name % _parsed.error);
        }
        return _parsed.result;
    }

    // Reports an empty optional; gives the validator's overall state.
    template <typename T>
    bool ensure_initialized(const boost::optional<T>& _value, boost::string_view _name)
    {
        if (!_value) {
            fail(boost::format("Can not parse %1%") % _name);
        }
        return ok();
    }

private:
    validator(std::string _key, const component_logger& _logger, component_logger::log_method _method,
              source_location _location, boost::optional<std::ostream&> _stream)
        : m_key(std::move(_key))
        , m_logger(_logger)
        , m_method(_method)
        , m_location(_location)
        , m_stream(_stream)
    {
    }

    template <typename Try>
    auto get(const Json::Value& _value, boost::string_view _key, boost::string_view _context, const char* _kind,
             Try _try) -> decltype(_try(_value))
    {
        const auto member = find_value(_value, _key, _context);
        if (!member) {
            return boost::none;
        }
        auto converted = _try(*member);
        if (!converted) {
            fail(boost::format("'%1%' in '%2%' is not %3%") % _key % _context % _kind);
        }
        return converted;
    }

    void fail(const boost::format& _text)
    {
        message(_text.str());
        m_ok = false;
    }

    void message(const std::string& _text) const
    {
        (m_logger.*m_method)("%1%: %2%").location(m_location) % m_key % _text;
        if (m_stream) {
            *m_stream << m_key << ": " << _text << '\n';
        }
    }

    bool m_ok = true;
    std::string m_key;
    const component_logger& m_logger;
    component_logger::log_method m_method;
    source_location m_location;
    boost::optional<std::ostream&> m_stream;
};

}  // namespace json
}  // namespace core
}  // namespace libs
}  // namespace orvix
