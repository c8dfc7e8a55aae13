// core's JSON helpers. try_parse never throws, whatever the text (however
// deep its nesting); a value it reads is written compactly and reads back as
// the same value, whose compact text is the same again. The typed look-ups
// agree with the value's kind, and the UTF-8 test agrees with the fuzz
// support's own, on the input and on every string read from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "support/check.h"

namespace {

namespace json = orvix::libs::core::json;
using kelvane_fuzz::check;

void check_members(const Json::Value& _object)
{
    for (const std::string& name : _object.getMemberNames()) {
        const Json::Value& member = _object[name];
        const auto found = json::find_value(_object, name);
        check(member.isNull() ? !found : (found && &*found == &member), "find_value misses member " + name);
        const auto text = json::try_string_view(member);
        check(text.has_value() == member.isString(), "try_string_view disagrees with the kind of " + name);
        if (text) {
            check(std::string(*text) == member.asString() && json::make_value(*text) == member,
                  "string member " + name + " does not survive a view");
        }
        check(json::try_int(member).has_value() == member.isInt(), "try_int disagrees with the kind of " + name);
        check(json::try_uint(member).has_value() == member.isUInt(), "try_uint disagrees with the kind of " + name);
        check(json::try_bool(member).has_value() == member.isBool(), "try_bool disagrees with the kind of " + name);
        check(json::try_object(member).has_value() == member.isObject(), "try_object disagrees with the kind of " + name);
    }
}

}  // namespace

void check_utf8(const std::string& _text)
{
    check(json::is_utf8(_text) == kelvane_fuzz::is_valid_utf8(_text),
          "the UTF-8 tests disagree on \"" + _text + "\"");
}

// Every string of the value, member names included.
void check_strings(const Json::Value& _value)
{
    if (_value.isString()) {
        check_utf8(_value.asString());
    } else if (_value.isObject()) {
        for (const std::string& name : _value.getMemberNames()) {
            check_utf8(name);
            check_strings(_value[name]);
        }
    } else if (_value.isArray()) {
        for (const Json::Value& element : _value) {
            check_strings(element);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size)
{
    const std::string text = kelvane_fuzz::as_text(_data, _size);
    check_utf8(text);
    const json::parse_result parsed = json::try_parse(text);
    kelvane_fuzz::report(parsed.ok ? kelvane_fuzz::outcome::taken : kelvane_fuzz::outcome::refused);
    if (!parsed.ok) {
        check(parsed.result.isNull() && !parsed.error.empty(), "a failed parse without its error text");
        return 0;
    }
    check(parsed.error.empty(), "a successful parse with an error text");
    const std::string written = json::to_string(parsed.result);
    const json::parse_result again = json::try_parse(written);
    check(again.ok && again.result == parsed.result, "\"" + written + "\" does not read back as the same value");
    check(json::to_string(again.result) == written, "\"" + written + "\" is not written the same way twice");
    if (parsed.result.isObject()) {
        check_members(parsed.result);
    }
    check_strings(parsed.result);
    return 0;
}
