/*
 * Tests a time's text first for its shape, then for its value, by parsing it with three readers
 * and comparing each result with the expected instant.
 */
#include "support/record_time.h"

#include <cctype>
#include <cstddef>

#include "support/check.h"

namespace kelvane_fuzz {

namespace core = orvix::libs::core;

bool is_record_time(const std::string& _text)
{
    // A d stands for a digit and the rest for itself; sizeof counts the closing NUL, so the length
    // must be 25 - 1 = 24. Only the shape is tested: month 13 passes.
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (_text.size() != sizeof(pattern) - 1) {
        return false;
    }
    for (std::size_t i = 0; i < _text.size(); ++i) {
        // The cast matters: isdigit is undefined for the negative values a signed char can hold.
        const bool digit = std::isdigit(static_cast<unsigned char>(_text[i])) != 0;
        if (pattern[i] == 'd' ? !digit : _text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

void check_record_time(const std::string& _text, core::timestamp _instant, const std::string& _what)
{
    check(is_record_time(_text), _what + " is not a record time: \"" + _text + "\"");
    const auto read_back = core::timestamp::try_parse(_text);
    check(read_back && *read_back == _instant,
          _what + " \"" + _text + "\" does not read back as " + _instant.serialize() + " ms");
    const auto canonical = core::timestamp::try_parse_canonical(_text);
    const auto general = core::timestamp::try_parse_general(_text);
    check(canonical && general && *canonical == _instant && *general == _instant,
          _what + " \"" + _text + "\" reads differently through the record form's reader and the general one");
}

}  // namespace kelvane_fuzz
