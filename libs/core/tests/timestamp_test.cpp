/*
 * Checks how timestamps, held as milliseconds since 1970 in UTC, are read from text, written as
 * text, compared and averaged. Reading has two paths, a reader for the exact record form and a
 * general one, and the tests require them to agree wherever the first accepts a text. Text and
 * serialized counts are limited to 1970 through 9999, while a timestamp made from a number may
 * hold any 64-bit value and must still print properly. Much of the data therefore sits right at
 * those limits or at the edges of integer types.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "core/timestamp.h"

namespace core = orvix::libs::core;
using std::chrono::milliseconds;

namespace {

// 86400000, kept in 64 bits because products of it soon outgrow 32 bits: 365 * day_ms is already
// 31536000000.
constexpr int64_t day_ms = 24 * 3600 * 1000;

struct parse_case
{
    const char* text;
    int64_t expected_ms;
};

class timestamp_parse_test : public ::testing::TestWithParam<parse_case>
{
};

TEST_P(timestamp_parse_test, reads_the_text_as_utc)
{
    const auto parsed = core::timestamp::try_parse(GetParam().text);
    // Stops the test before the next line would dereference an empty result.
    ASSERT_TRUE(parsed) << GetParam().text;
    EXPECT_EQ(parsed->get_time_since_epoch().count(), GetParam().expected_ms) << GetParam().text;
}

// The first text is one day plus 1789 ms, that is 86401789. In the rounding case 59.9996 s becomes
// 60000 ms, which carries through minute, hour, day and month into 2025-01-01T00:00:00. A year
// before 1970 is accepted if the carry brings the instant back into range, as month 13 of 1969
// does.
INSTANTIATE_TEST_SUITE_P(
    texts, timestamp_parse_test,
    ::testing::Values(parse_case{"1970-01-02T00:00:01.789Z", day_ms + 1789},
                      parse_case{"1970-01-02 00:00:01", day_ms + 1000},
                      // an offset is ignored: every text is UTC
                      parse_case{"2024-03-01T12:34:56+02:00", 1709296496000},
                      parse_case{"2024-03-01T12:34:56Z", 1709296496000},
                      // the fraction rounds up to a whole second
                      parse_case{"2024-12-31T23:59:59.9996", 1735689600000},
                      parse_case{"1970-01-01T00:00:05.5", 5500},
                      parse_case{"1970-01-01T00:00:07.25", 7250},
                      // out-of-range fields carry over: month 13 is January of the next year
                      parse_case{"1970-13-01T00:00:00", 365 * day_ms},
                      parse_case{"1969-13-01T00:00:00", 0},
                      // the first and the last instant that text may hold
                      parse_case{"1970-01-01T00:00:00.000Z", 0},
                      parse_case{"9999-12-31T23:59:59.999Z", 253402300799999}));

// Texts whose fields would overflow the arithmetic, or whose instant lies
// outside 1970 .. 9999, are refused instead of read as another instant.
TEST(timestamp, out_of_range_text_is_refused)
{
    // Several values would look valid after a silent narrowing: 4294967297 is 2^32 + 1 and would
    // become day 1 in 32 bits. Others sit at the ends of int, where adding or subtracting one
    // overflows. The last text is refused because its fraction rounds up into the year 10000.
    for (const char* text : {"1970-01-01 00:00:3e9", "1970-01-01 00:00:-3e9", "1970-01-01 00:00:nan",
                             "1970-01-01 00:00:inf", "1970-01-01 00:00:-inf", "300000000-01-01 00:00:00",
                             "-2147483648-01-01 00:00:00", "1970--2147483648-01 00:00:00",
                             "1970-01-4294967297 00:00:00", "2147483647-12-01 00:00:00",
                             "1970-2147483647-01 00:00:00", "1970-01-01 2147483647:2147483647:2147483647",
                             "99999999999999999999-01-01 00:00:00", "-99999999999999999999-01-01 00:00:00",
                             "1970--99999999999999999999-01 00:00:00", "1969-12-31T23:59:59.500Z",
                             "1970-01-01 00:00:-0.5", "0999-01-01T00:00:00.000Z", "10000-01-01T00:00:00.000Z",
                             "9999-12-31T23:59:59.9996Z"}) {
        EXPECT_FALSE(core::timestamp::try_parse(text)) << text;
    }
}

TEST(timestamp, parsing_does_not_depend_on_the_local_time_zone)
{
    const char* previous = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards `previous` is used only to tell whether the variable was set at all.
    const std::string saved = previous ? previous : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    // Both the parsing and the formatting have to happen here, while the other zone is active. New
    // York was five hours behind UTC in January 1970, so a reader using local time would be off by
    // 18000000 ms.
    const auto parsed = core::timestamp::try_parse("1970-01-02T00:00:01.789Z");
    const auto text = parsed ? parsed->to_iso_8601(true, 'T', true) : std::string();
    // The zone is restored before the first assertion. A failing ASSERT returns at once and would
    // otherwise leave the changed zone to the tests that follow in this process.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get_time_since_epoch().count(), day_ms + 1789);
    EXPECT_EQ(text, "1970-01-02T00:00:01.789Z");
}

TEST(timestamp, incomplete_text_is_refused)
{
    // The time must reach down to the seconds: a date alone or hours and minutes alone are not
    // completed with zeros.
    for (const char* text : {"2024-03-01", "", "2024-03-01T12:34", "abc", "2024-03-01T12:xx:56"}) {
        EXPECT_FALSE(core::timestamp::try_parse(text)) << text;
    }
    try {
        // The constructor reports by exception what try_parse reports by an empty result, and
        // quotes the text in its message.
        core::timestamp ts(boost::string_view("abc"));
        FAIL() << "no exception";
    } catch (const core::exception& e) {
        EXPECT_EQ(e.get_string_error(), "timestamp: \"abc\" is invalid!");
    }
}

TEST(timestamp, parses_only_the_characters_of_the_view)
{
    const std::string text = "1970-01-01T00:00:01.250Z and more";
    // The view ends inside the fraction: ".2" is all the scan may see.
    const auto parsed = core::timestamp::try_parse(boost::string_view(text.data(), 21));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get_time_since_epoch().count(), 1200);
}

// The record form has its own reader; it must give the general reader's
// instant for every text it takes and leave every other text to it.
TEST(timestamp, the_record_form_reads_as_the_general_form)
{
    const auto same = [](const std::string& _text) {
        const auto canonical = core::timestamp::try_parse_canonical(_text);
        const auto general = core::timestamp::try_parse_general(_text);
        ASSERT_TRUE(canonical) << _text;
        ASSERT_TRUE(general) << _text;
        EXPECT_EQ(canonical->get_time_since_epoch().count(), general->get_time_since_epoch().count()) << _text;
    };
    // Every second and millisecond of a minute: the general reader goes
    // through a float for them.
    char text[32];
    // ms / 1000 gives the seconds and ms % 1000 the fraction, so 7250 is written as 07.250. Trying
    // all 60000 values finds any for which the float would round to a neighbouring millisecond.
    for (int ms = 0; ms < 60000; ++ms) {
        std::snprintf(text, sizeof(text), "2024-02-29T23:59:%02d.%03dZ", ms / 1000, ms % 1000);
        same(text);
    }
    // Every day of 1970 .. 2110 (leap years, centuries, month ends), then the
    // years up to 9999 at their first and last instant.
    for (int64_t day = 0; day < 51500; ++day) {
        // Without milliseconds and Z the text is \"YYYY-MM-DDT00:00:00\". Appending \".000Z\"
        // gives midnight; the first 11 characters, up to and including the T, serve as the start
        // of a second instant on the same day.
        const std::string date = core::timestamp(milliseconds(day * day_ms)).to_iso_8601(false, 'T', false);
        same(date + ".000Z");
        same(date.substr(0, 11) + "13:07:41.999Z");
    }
    // 7 shares no factor with 400, so the 1129 years visited cover every position of the 400-year
    // leap cycle. The first and last instants of a year expose a leap day counted wrongly.
    for (int year = 2100; year <= 9999; year += 7) {
        std::snprintf(text, sizeof(text), "%04d-01-01T00:00:00.000Z", year);
        same(text);
        std::snprintf(text, sizeof(text), "%04d-12-31T23:59:59.999Z", year);
        same(text);
    }
    // Years divisible by 400 keep their leap day, unlike 2100, whose 29 February is among the
    // texts below.
    same("2000-02-29T12:00:00.500Z");
    same("2400-02-29T12:00:00.500Z");

    // Other forms and out-of-range fields: what the general reader makes of
    // them (a carried-over date, another instant or none).
    for (const char* other : {"2023-02-29T00:00:00.000Z", "2100-02-29T00:00:00.000Z", "2024-04-31T00:00:00.000Z",
                              "2024-00-10T00:00:00.000Z", "2024-13-10T00:00:00.000Z", "2024-01-00T00:00:00.000Z",
                              "2024-01-01T24:00:00.000Z", "2024-01-01T00:60:00.000Z", "2024-01-01T00:00:60.000Z",
                              "1969-12-31T23:59:59.999Z", "0000-01-01T00:00:00.000Z", "2024-01-01 00:00:00.000Z",
                              "2024-01-01t00:00:00.000z", "2024-01-01T00:00:00.000", "2024-01-01T00:00:00.0000Z",
                              "2024-01-01T00:00:00.000+02:00", " 2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00,000Z",
                              "+024-01-01T00:00:00.000Z", "2024-1-01T00:00:00.000Z", "2024-01-01T00:00:0a.000Z"}) {
        // The record reader must decline these rather than carry over. try_parse then has to match
        // the general reader, both in whether there is a result and in its value: 2024-13-10, for
        // example, carries to 10 January 2025.
        EXPECT_FALSE(core::timestamp::try_parse_canonical(other)) << other;
        const auto general = core::timestamp::try_parse_general(other);
        const auto parsed = core::timestamp::try_parse(other);
        ASSERT_EQ(static_cast<bool>(parsed), static_cast<bool>(general)) << other;
        if (parsed) {
            EXPECT_EQ(parsed->get_time_since_epoch().count(), general->get_time_since_epoch().count()) << other;
        }
    }
}

TEST(timestamp, text_forms)
{
    const core::timestamp epoch;
    EXPECT_EQ(epoch, core::timestamp(milliseconds(0)));
    EXPECT_EQ(epoch.to_iso_8601(true, 'T', true), "1970-01-01T00:00:00.000Z");

    const core::timestamp ts(milliseconds(42));
    EXPECT_EQ(ts.get_ms(), 42u);
    EXPECT_EQ(ts.get_ts(), 0);
    // The arguments choose the milliseconds, the separator between date and time, and the closing
    // Z.
    EXPECT_EQ(ts.to_iso_8601(true, ' ', false), "1970-01-01 00:00:00.042");
    EXPECT_EQ(ts.to_iso_8601(false, 'T', false), "1970-01-01T00:00:00");

    std::ostringstream stream;
    // This constructor takes whole seconds and a millisecond part; the 7 must be padded to .007.
    stream << core::timestamp(time_t(1709296496), 7);
    EXPECT_EQ(stream.str(), "2024-03-01T12:34:56.007Z");
}

// [+-]YYYY[Y...]-MM-DDTHH:MM:SS.mmmZ, the sign only before a year of more
// than four digits.
bool well_formed(const std::string& _text)
{
    // In this template a d stands for one digit and any other character for itself. It is 20
    // characters long, so the shortest accepted text has 24; checking that first keeps the
    // unsigned subtraction below from wrapping.
    const std::string tail = "-dd-ddTdd:dd:dd.dddZ";
    if (_text.size() < tail.size() + 4) {
        return false;
    }
    const size_t year_end = _text.size() - tail.size();
    const size_t year_begin = (_text[0] == '+' || _text[0] == '-') ? 1 : 0;
    // A signed year needs at least five digits and an unsigned one exactly four. \"+010000\"
    // passes with six digits, while \"10000\" without a sign and \"+999\" are rejected.
    if (year_end - year_begin < (year_begin == 1 ? 5u : 4u) || (year_begin == 0 && year_end != 4)) {
        return false;
    }
    for (size_t i = year_begin; i < year_end; ++i) {
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (!std::isdigit(static_cast<unsigned char>(_text[i]))) {
            return false;
        }
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        const char c = _text[year_end + i];
        if (tail[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != tail[i]) {
            return false;
        }
    }
    return true;
}

// Every instant, also those text never gives, has a well-formed text and a
// millisecond part below 1000.
TEST(timestamp, every_instant_has_a_well_formed_text)
{
    // Instants before 1970 must be split by rounding down: -500 ms is second -1 plus 500 ms, which
    // prints as 23:59:59.500 of the day before. Cutting toward zero would leave a negative
    // millisecond part.
    const struct
    {
        int64_t ms;
        const char* text;  // null: only the shape is checked
    } cases[] = {
        {-500, "1969-12-31T23:59:59.500Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-30641760000000, "0999-01-01T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "+010000-01-01T00:00:00.000Z"},
        {std::numeric_limits<int64_t>::max(), nullptr},
        {std::numeric_limits<int64_t>::min(), nullptr},
    };
    for (const auto& c : cases) {
        const core::timestamp ts{milliseconds(c.ms)};
        const std::string text = ts.to_iso_8601(true, 'T', true);
        EXPECT_TRUE(well_formed(text)) << c.ms << ": " << text;
        if (c.text) {
            EXPECT_EQ(text, c.text) << c.ms;
        }
        EXPECT_LT(ts.get_ms(), 1000u) << c.ms;
        // The minimum is left out because the check itself would overflow. Its second, rounded
        // down, is -9223372036854776, and 1000 times that lies below the smallest 64-bit value.
        if (c.ms > std::numeric_limits<int64_t>::min() / 2) {
            EXPECT_EQ(int64_t(ts.get_ts()) * 1000 + ts.get_ms(), c.ms) << c.ms;
        }
    }
}

TEST(timestamp, mean_cuts_toward_the_first_argument_without_overflow)
{
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    // The mean of 0 and 3 is 1.5, cut to 1 when 0 comes first and to 2 when 3 does. The extreme
    // pairs rule out the simple formulas: max + max overflows in a sum, and max - min overflows in
    // a difference.
    const struct
    {
        int64_t a, b, mean;
    } cases[] = {
        {0, 3, 1}, {3, 0, 2}, {-5, 4, -1}, {4, -5, 0}, {min, max, -1}, {max, min, 0}, {max, max, max},
        {min, min, min}, {max - 3, max, max - 2}, {min + 3, min, min + 2},
    };
    for (const auto& c : cases) {
        const auto mean = core::mean_timestamp(core::timestamp(milliseconds(c.a)), core::timestamp(milliseconds(c.b)));
        EXPECT_EQ(mean.get_time_since_epoch().count(), c.mean) << c.a << ", " << c.b;
    }
}

TEST(timestamp, deserialize_refuses_counts_outside_the_text_range)
{
    // This count is the last millisecond of 9999 and still accepted; the same number plus one is
    // in the list of refused texts below.
    EXPECT_EQ(core::timestamp::deserialize("253402300799999").get_time_since_epoch().count(), 253402300799999);
    EXPECT_EQ(core::timestamp::deserialize("0"), core::timestamp());
    // The whole text must be a plain number, so leading blanks and trailing letters are refused.
    // 9223372036854775807 fits into 64 bits but lies outside the range; the number after it no
    // longer fits.
    for (const char* text : {"", "12x", " 12", "-1", "253402300800000", "9223372036854775807",
                             "9223372036854775808", "99999999999999999999999"}) {
        EXPECT_THROW(core::timestamp::deserialize(text), core::exception) << text;
    }
}

TEST(timestamp, comparison_arithmetic_and_serialization)
{
    core::timestamp a(milliseconds(1000));
    const core::timestamp b = a + milliseconds(500);
    EXPECT_TRUE(a < b && b > a && a <= a && a >= a && a != b);
    EXPECT_EQ((b - a).count(), 500);
    a += milliseconds(500);
    EXPECT_EQ(a, b);
    // a has reached 1500 ms by now, so this brings it back to zero, the value of a default-made
    // timestamp.
    a -= milliseconds(1500);
    EXPECT_EQ(a, core::timestamp());
    EXPECT_EQ(core::timestamp::deserialize(b.serialize()), b);
    EXPECT_THROW(core::timestamp::deserialize("12x"), core::exception);
    EXPECT_EQ(b.to_json_string(), "\"1970-01-01T00:00:01.500Z\"");
}

TEST(timestamp, current_time_follows_the_system_clock)
{
    // Two readings of the system clock enclose the one under test. All three are cut to
    // milliseconds in the same direction, which keeps their order, so equal values are allowed.
    const auto before = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto now = core::timestamp::current_time().get_time_since_epoch();
    const auto after = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(before.count(), now.count());
    EXPECT_LE(now.count(), after.count());
}

}  // namespace
