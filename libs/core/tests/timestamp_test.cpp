#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/timestamp.h"

namespace core = orvix::libs::core;
using std::chrono::milliseconds;

namespace {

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
    ASSERT_TRUE(parsed) << GetParam().text;
    EXPECT_EQ(parsed->get_time_since_epoch().count(), GetParam().expected_ms) << GetParam().text;
}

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
                      parse_case{"1970-13-01T00:00:00", 365 * day_ms}));

TEST(timestamp, parsing_does_not_depend_on_the_local_time_zone)
{
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    const auto parsed = core::timestamp::try_parse("1970-01-02T00:00:01.789Z");
    const auto text = parsed ? parsed->to_iso_8601(true, 'T', true) : std::string();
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
    for (const char* text : {"2024-03-01", "", "2024-03-01T12:34", "abc", "2024-03-01T12:xx:56"}) {
        EXPECT_FALSE(core::timestamp::try_parse(text)) << text;
    }
    try {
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

TEST(timestamp, text_forms)
{
    const core::timestamp epoch;
    EXPECT_EQ(epoch, core::timestamp(milliseconds(0)));
    EXPECT_EQ(epoch.to_iso_8601(true, 'T', true), "1970-01-01T00:00:00.000Z");

    const core::timestamp ts(milliseconds(42));
    EXPECT_EQ(ts.get_ms(), 42u);
    EXPECT_EQ(ts.get_ts(), 0);
    EXPECT_EQ(ts.to_iso_8601(true, ' ', false), "1970-01-01 00:00:00.042");
    EXPECT_EQ(ts.to_iso_8601(false, 'T', false), "1970-01-01T00:00:00");

    std::ostringstream stream;
    stream << core::timestamp(time_t(1709296496), 7);
    EXPECT_EQ(stream.str(), "2024-03-01T12:34:56.007Z");
}

TEST(timestamp, mean_cuts_toward_the_first_argument)
{
    const core::timestamp zero(milliseconds(0));
    const core::timestamp three(milliseconds(3));
    EXPECT_EQ(core::mean_timestamp(zero, three).get_time_since_epoch().count(), 1);
    EXPECT_EQ(core::mean_timestamp(three, zero).get_time_since_epoch().count(), 2);
}

TEST(timestamp, comparison_arithmetic_and_serialization)
{
    core::timestamp a(milliseconds(1000));
    const core::timestamp b = a + milliseconds(500);
    EXPECT_TRUE(a < b && b > a && a <= a && a >= a && a != b);
    EXPECT_EQ((b - a).count(), 500);
    a += milliseconds(500);
    EXPECT_EQ(a, b);
    a -= milliseconds(1500);
    EXPECT_EQ(a, core::timestamp());
    EXPECT_EQ(core::timestamp::deserialize(b.serialize()), b);
    EXPECT_THROW(core::timestamp::deserialize("12x"), core::exception);
    EXPECT_EQ(b.to_json_string(), "\"1970-01-01T00:00:01.500Z\"");
}

TEST(timestamp, current_time_follows_the_system_clock)
{
    const auto before = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto now = core::timestamp::current_time().get_time_since_epoch();
    const auto after = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(before.count(), now.count());
    EXPECT_LE(now.count(), after.count());
}

}  // namespace
