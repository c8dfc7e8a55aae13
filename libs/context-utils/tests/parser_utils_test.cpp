/*
 * Checks how time texts and JSON members are turned into typed values. The time tests call
 * parse_time directly; the getter tests read members of one shared JSON object. A get form throws
 * an error that names the member, while the matching try form gives an empty optional. Errors
 * raised by the JSON library itself come through both forms.
 */
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "parsers/iso8601_time.h"
#include "parsers/parser_utils.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

using orvix::libs::context_utils::parsers::iso8601_time;
using orvix::libs::context_utils::parsers::parser_utils;
using orvix::libs::core::timestamp;

// One text with its expected outcome. For refused texts ts and ms are placeholders, because they
// are compared only when a time came back.
struct time_case
{
    const char* text;
    bool parsed;
    // Whole seconds since 1970 as an unsigned 32-bit number, so 4294967295, in February 2106, is
    // the last one that fits.
    std::uint32_t ts;
    // Not limited to 999: a longer digit run is kept as it stands and not carried into ts.
    std::uint32_t ms;
};

TEST(iso8601_time, reads_fixed_offsets)
{
    // The limit applies to the sum of both parts. 06:11:36 with 999999 ms is 4294966296 + 999 =
    // 4294967295 seconds, which just fits; one second later the sum is 4294967296 and the text is
    // refused.
    const time_case cases[] = {
        {"1970-01-01T00:01:05.006Z", true, 65, 6},
        // The separators, the T and the Z are not looked at.
        {"1970-01-01 00:01:05.006Z", true, 65, 6},
        {"1970x01x01x00x01x05x006x", true, 65, 6},
        {"2024-03-01T12:34:56.789Z", true, 1709296496, 789},
        {"2038-01-19T03:14:08.000Z", true, 2147483648u, 0},
        {"2106-02-07T06:28:15.000Z", true, 4294967295u, 0},
        // Out-of-range fields carry over.
        {"2023-13-01T00:00:00.000Z", true, 1704067200, 0},
        {"1970-01-01T00:00:60.000Z", true, 60, 0},
        // The millisecond field takes every digit from its first on.
        {"1970-01-01T00:00:01.123456Z", true, 1, 123456},
        {"1970-01-01T00:00:01.5   Z", true, 1, 5},
        // Fields without digits read as 0; what follows offset 23 is ignored.
        {"1970-01-02T00:00:00.xxxZ trailing", true, 86400, 0},
        {"1970-01-01T00:01:05.006", false, 0, 0},
        {"", false, 0, 0},
        // Instants and millisecond numbers that do not fit are refused.
        {"1969-12-31T23:59:59.000Z", false, 0, 0},
        {"2106-02-07T06:28:16.000Z", false, 0, 0},
        {"1970-01-01T00:00:01.-06Z", false, 0, 0},
        // The last second holds whatever the milliseconds add to it, up to
        // its end; past it the whole-second count would wrap to 1970.
        {"2106-02-07T06:28:15.999Z", true, 4294967295u, 999},
        {"2106-02-07T06:28:14.1000Z", true, 4294967294u, 1000},
        {"2106-02-07T06:28:15.1000Z", false, 0, 0},
        {"2106-02-07T06:28:15.999999Z", false, 0, 0},
        {"2106-02-07T06:11:36.999999Z", true, 4294966296u, 999999},
        {"2106-02-07T06:11:37.999999Z", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = iso8601_time::parse_time(c.text);
        // A mismatch ends the whole test here, so later rows are not run; the trace names the text
        // that failed.
        ASSERT_EQ(c.parsed, bool(time));
        if (time) {
            EXPECT_EQ(c.ts, time->ts);
            EXPECT_EQ(c.ms, time->ms);
        }
    }
}

// New York was five hours behind UTC in January 1970, so reading the text as local time would give
// 65 + 18000 = 18065 instead of 65.
TEST(iso8601_time, is_read_as_utc_whatever_the_local_zone)
{
    const char* old = getenv("TZ");
    // Copied before the setenv call, which may invalidate the text that getenv points to.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "America/New_York", 1);
    // Makes the C library take up the new TZ value before the parse.
    tzset();
    const auto time = iso8601_time::parse_time("1970-01-01T00:01:05.006Z");
    // The zone is put back before the assertions, because ASSERT_TRUE leaves the function on
    // failure and later tests would run in the wrong zone. An unset TZ is removed again, since an
    // empty one is not the same as none.
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_TRUE(time);
    EXPECT_EQ(65u, time->ts);
}

// Holds values at the edges between the getters' kinds, such as 3.0 beside 2.9 and 4294967295
// beside -1. The names "uid", "x" and "missing" must stay absent, as tests use them for members
// that are not there.
const char* const members = R"({
    "text": "abc", "one": 1, "yes": true, "real": 2.9, "negreal": -2.9, "three": 3.0, "minus": -1,
    "umax": 4294967295, "big": 3000000000, "huge": 1e10, "null": null, "digits": "5",
    "time": "1970-01-01T00:01:05.006Z", "late": "2038-01-19T03:14:08.000Z", "short": "1970-01-01T00:01:05.006"
})";

TEST(parser_utils, typed_getters_accept_only_their_kind)
{
    const Json::Value object = parse_json(members);
    const struct
    {
        // Wrapped in a function so that nothing is thrown while the table is built; failure_of
        // makes the call later. The lambdas refer to object, which has to outlive the table.
        std::function<void()> call;
        failure expected;
    } failing[] = {
        {[&] { parser_utils::get_string(object, "one"); }, logic_error("context-utils: \"one\" is not a string!")},
        {[&] { parser_utils::get_string(object, "uid"); }, logic_error("context-utils: \"uid\" is not a string!")},
        {[&] { parser_utils::get_bool(object, "one"); }, logic_error("context-utils: \"one\" is not a bool!")},
        {[&] { parser_utils::get_bool(object, "null"); }, logic_error("context-utils: \"null\" is not a bool!")},
        {[&] { parser_utils::get_int(object, "real"); }, logic_error("context-utils: \"real\" is not an int!")},
        {[&] { parser_utils::get_int(object, "umax"); }, logic_error("context-utils: \"umax\" is not an int!")},
        {[&] { parser_utils::get_number(object, "digits"); },
         logic_error("context-utils: \"digits\" is not a number!")},
        {[&] { parser_utils::get_number(object, "x", "entered.x"); },
         logic_error("context-utils: \"entered.x\" is not a number!")},
        {[&] { parser_utils::get_uint(object, "minus"); }, logic_error("context-utils: \"minus\" is not an uint!")},
        {[&] { parser_utils::get_iso8601_timestamp(object, "one"); },
         logic_error("context-utils: \"one\" is not a string!")},
        {[&] { parser_utils::get_iso8601_timestamp(object, "short"); },
         logic_error("context-utils: failed to parse timestamp: \"short\"")},
        {[&] { parser_utils::get_iso8601_timestamp(object, "short", "entered.time"); },
         logic_error("context-utils: failed to parse timestamp: \"entered.time\"")},
    };
    // The rows have no title, so the index is what identifies a failing one.
    for (std::size_t i = 0; i < sizeof(failing) / sizeof(failing[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(failing[i].expected, failure_of(failing[i].call));
    }

    EXPECT_EQ("abc", parser_utils::get_string(object, "text"));
    EXPECT_TRUE(parser_utils::get_bool(object, "yes"));
    // 3.0 counts as an int because it has no fraction, whereas 2.9 is refused in the table above.
    EXPECT_EQ(3, parser_utils::get_int(object, "three"));
    // get_number drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2, not -3.
    EXPECT_EQ(2, parser_utils::get_number(object, "real"));
    EXPECT_EQ(-2, parser_utils::get_number(object, "negreal"));
    // The largest 32-bit unsigned value is accepted here, though get_int refuses the same member.
    EXPECT_EQ(4294967295u, parser_utils::get_uint(object, "umax"));
    // One minute and five seconds are 65000 ms, plus the 6 ms of the text.
    EXPECT_EQ(timestamp(std::chrono::milliseconds(65006)), parser_utils::get_iso8601_timestamp(object, "time"));
    // 2^31 seconds lies in 2038, not in 1901.
    EXPECT_EQ("2038-01-19T03:14:08.000Z", parser_utils::get_iso8601_timestamp(object, "late").to_string());
}

TEST(parser_utils, try_forms_give_empty_instead_of_throwing)
{
    const Json::Value object = parse_json(members);
    EXPECT_EQ(boost::none, parser_utils::try_get_bool(object, "one"));
    EXPECT_EQ(boost::none, parser_utils::try_get_uint(object, "minus"));
    EXPECT_EQ(boost::none, parser_utils::try_get_string(object, "null"));
    EXPECT_EQ(boost::none, parser_utils::try_get_int(object, "real"));
    EXPECT_EQ(boost::none, parser_utils::try_get_number(object, "digits"));
    EXPECT_EQ(boost::make_optional(-2), parser_utils::try_get_number(object, "negreal"));
    // Three different reasons for an empty result: no such member, a member that is not a string,
    // and a string that is not a complete time.
    for (const char* key : {"missing", "one", "short"}) {
        EXPECT_EQ(boost::none, parser_utils::try_get_iso8601_timestamp(object, key)) << key;
    }
    EXPECT_EQ(boost::make_optional(timestamp(std::chrono::milliseconds(65006))),
              parser_utils::try_get_iso8601_timestamp(object, "time"));
}

TEST(parser_utils, json_library_errors_pass_through)
{
    const Json::Value object = parse_json(members);
    // 3000000000 is a number, so it gets past the kind check, but it exceeds the int limit of
    // 2147483647 and the library's conversion throws.
    EXPECT_TRUE(fails_in_json_library([&] { parser_utils::get_number(object, "big"); }));
    // The try form covers a wrong kind, not a number out of range, so callers still have to expect
    // an exception from it.
    EXPECT_TRUE(fails_in_json_library([&] { parser_utils::try_get_number(object, "huge"); }));
    // Looking up a member by name in an array is an error of the library, unlike a missing member
    // of an object.
    const Json::Value array = parse_json("[1]");
    EXPECT_TRUE(fails_in_json_library([&] { parser_utils::try_get_string(array, "uid"); }));
    EXPECT_TRUE(fails_in_json_library([&] { parser_utils::get_string(array, "uid"); }));
    // A null object reads every member as null.
    EXPECT_EQ(boost::none, parser_utils::try_get_string(Json::Value(), "uid"));
}

}  // namespace
}  // namespace context_utils_test
