// core's time helpers. A text reads the same through try_parse and its
// general reader, and through the record form's reader when that takes it.
// A text that parses is an instant within
// 1970-01-01T00:00:00.000Z .. 9999-12-31T23:59:59.999Z that prints in the
// record form and parses back to the same instant; a millisecond count that
// deserializes does so too and serializes back to itself. The midpoint of two
// instants lies between them, for any two millisecond counts (the input's
// first 16 bytes as two 64-bit counts) and for two texts (the input's lines).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/timestamp.h"
#include "support/check.h"
#include "support/record_time.h"

namespace {

namespace core = orvix::libs::core;
using core::timestamp;
using kelvane_fuzz::check;

constexpr long long last_ms = 253402300799999LL;  // 9999-12-31T23:59:59.999Z

void check_mean(timestamp _a, timestamp _b)
{
    const timestamp mean = core::mean_timestamp(_a, _b);
    check(std::min(_a, _b) <= mean && mean <= std::max(_a, _b),
          "mean of " + _a.serialize() + " and " + _b.serialize() + " is " + mean.serialize());
}

// A text that parses: in range, printed in the record form, read back the same.
boost::optional<timestamp> checked_parse(const std::string& _text)
{
    const boost::optional<timestamp> parsed = timestamp::try_parse(_text);
    // The record form's own reader takes a part of what the general one
    // does, and reads it the same.
    const boost::optional<timestamp> canonical = timestamp::try_parse_canonical(_text);
    const boost::optional<timestamp> general = timestamp::try_parse_general(_text);
    check(parsed == general, "\"" + _text + "\" reads otherwise than through the general reader");
    check(!canonical || (general && *canonical == *general),
          "\"" + _text + "\" reads otherwise through the record form's reader");
    if (!parsed) {
        return boost::none;
    }
    const long long ms = parsed->get_time_since_epoch().count();
    check(ms >= 0 && ms <= last_ms, "\"" + _text + "\" parses to " + std::to_string(ms) + " ms, outside 1970..9999");
    const std::string printed = parsed->to_string();
    kelvane_fuzz::check_record_time(printed, *parsed, "the text of \"" + _text + "\"");
    const auto whole = timestamp::try_parse(parsed->to_iso_8601(false, ' ', false));
    check(whole && whole->get_ts() == parsed->get_ts() && whole->get_ms() == 0,
          "the whole seconds of \"" + printed + "\" do not read back");
    return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size)
{
    const std::string text = kelvane_fuzz::as_text(_data, _size);
    const boost::optional<timestamp> parsed = checked_parse(text);
    kelvane_fuzz::report(parsed ? kelvane_fuzz::outcome::taken : kelvane_fuzz::outcome::refused);

    try {
        const timestamp count = timestamp::deserialize(text);
        const long long ms = count.get_time_since_epoch().count();
        check(ms >= 0 && ms <= last_ms, "\"" + text + "\" deserializes to " + std::to_string(ms) + " ms, outside 1970..9999");
        check(timestamp::deserialize(count.serialize()) == count, "\"" + count.serialize() + "\" does not read back");
        check(timestamp::try_parse(count.to_string()) == count, "\"" + count.to_string() + "\" does not parse back");
    } catch (const std::exception&) {
        // Not a millisecond count: refused.
    }

    std::int64_t counts[2] = {0, 0};
    std::memcpy(counts, _data, std::min(_size, sizeof(counts)));
    check_mean(timestamp(std::chrono::milliseconds(counts[0])), timestamp(std::chrono::milliseconds(counts[1])));

    const std::size_t line_end = text.find('\n');
    if (line_end != std::string::npos) {
        const auto first = checked_parse(text.substr(0, line_end));
        const auto second = checked_parse(text.substr(line_end + 1));
        if (first && second) {
            check_mean(*first, *second);
        }
    }
    return 0;
}
