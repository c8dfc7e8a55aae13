/*
 * Checks how lazy_value converts a JSON member through a policy type on the first read, what it
 * keeps afterwards, and which error a member of the wrong kind gives. The scalar policies run
 * through tables: holder builds an object with one member, read_once converts it with an empty
 * cache, and check_scalar_cases compares either the value or the error. Arrays, nested views and
 * times have tests of their own. The caching tests reuse one lazy_value across several reads, so
 * the order of their calls matters. The last tests cover make_exception and the JSON wrapper
 * types.
 */
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "context_utils/lazy_value.h"
#include "json_value.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

using namespace orvix::libs::context_utils;
using orvix::libs::core::timestamp;

// {"m": <member>}, or {} when the member is null (missing).
Json::Value holder(const char* _member)
{
    // The text is pasted in as it stands, so a case must supply complete JSON: "\"5\"" gives
    // {"m":"5"}, a string, while "5" gives {"m":5}, a number.
    return _member == nullptr ? parse_json("{}") : parse_json(std::string("{\"m\":") + _member + "}");
}

// One fresh cache, one read of "m".
template <typename Policy>
typename Policy::storage_type read_once(const char* _member)
{
    const Json::Value object = holder(_member);
    lazy_value<Policy> value;
    // The result is copied out because the cache and the JSON end with this function. That suits
    // only policies whose storage owns its values; a stored view such as item_impl would be left
    // referring to a dead object.
    return typename Policy::storage_type(value.get(object, "m"));
}

template <typename T>
struct scalar_case
{
    const char* member;  // JSON text of "m"; nullptr for a missing member
    T expected;          // when error is empty
    const char* error;   // the message of the core exception, or ""
};

// Both template arguments must be spelled out by the caller, since T cannot be deduced from a
// nested braced list.
template <typename Policy, typename T>
void check_scalar_cases(const std::vector<scalar_case<T>>& _cases)
{
    for (const auto& c : _cases) {
        SCOPED_TRACE(c.member == nullptr ? "missing" : c.member);
        if (*c.error == '\0') {
            T result{};
            // The read runs inside failure_of, so a core exception in a row that should succeed
            // becomes a failed comparison and the remaining rows still run.
            EXPECT_EQ(no_failure(), failure_of([&] { result = read_once<Policy>(c.member); }));
            EXPECT_EQ(c.expected, result);
        } else {
            EXPECT_EQ(core_error(c.error), failure_of([&] { read_once<Policy>(c.member); }));
        }
    }
}

// JsonCpp's asString would turn 5 into "5" and null into "", so the kind has to be checked before
// converting. A missing member gives the same text as a null or mistyped one.
TEST(lazy_value_converters, string_accepts_only_strings)
{
    check_scalar_cases<string_value, std::string>({
        {"\"abc\"", "abc", ""},
        {"\"\"", "", ""},
        {"5", "", "\"m\" is not a string!"},
        {"true", "", "\"m\" is not a string!"},
        {"{}", "", "\"m\" is not a string!"},
        {"null", "", "\"m\" is not a string!"},
        {nullptr, "", "\"m\" is not a string!"},
    });
}

// 1 and null are refused although JsonCpp's asBool would convert both.
TEST(lazy_value_converters, bool_accepts_only_booleans)
{
    check_scalar_cases<bool_value, bool>({
        {"true", true, ""},
        {"false", false, ""},
        {"1", false, "\"m\" is not a bool!"},
        {"\"true\"", false, "\"m\" is not a bool!"},
        {"null", false, "\"m\" is not a bool!"},
        {nullptr, false, "\"m\" is not a bool!"},
    });
}

// 2.0 passes because it has no fractional part, while 2.5 fails. 2147483648 is one past the
// largest int and gives the same message as a wrong kind. The lowest int is written as -2147483647
// - 1 because 2147483648 itself does not fit an int literal.
TEST(lazy_value_converters, int_accepts_integral_values_in_range)
{
    check_scalar_cases<int_value, int>({
        {"-3", -3, ""},
        {"2.0", 2, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483647 - 1, ""},
        {"2147483648", 0, "\"m\" is not an int!"},
        {"2.5", 0, "\"m\" is not an int!"},
        {"\"5\"", 0, "\"m\" is not an int!"},
        {"true", 0, "\"m\" is not an int!"},
        {nullptr, 0, "\"m\" is not an int!"},
    });
}

// -1 and 4294967296 lie just outside the two ends of the range 0 to 4294967295 and fail with the
// same text as 5.5.
TEST(lazy_value_converters, uint_accepts_integral_values_in_range)
{
    check_scalar_cases<uint_value, unsigned int>({
        {"5", 5u, ""},
        {"5.0", 5u, ""},
        {"4294967295", 4294967295u, ""},
        {"5.5", 0u, "\"m\" is not an unsigned int!"},
        {"-1", 0u, "\"m\" is not an unsigned int!"},
        {"4294967296", 0u, "\"m\" is not an unsigned int!"},
        {"null", 0u, "\"m\" is not an unsigned int!"},
    });
}

TEST(lazy_value_converters, numeric_truncates_reals_and_refuses_other_kinds)
{
    check_scalar_cases<numeric_value, int>({
        {"7", 7, ""},
        {"2.9", 2, ""},
        {"-2.9", -2, ""},
        {"-0.5", 0, ""},
        {"true", 0, "\"m\" is not a number!"},
        {"\"5\"", 0, "\"m\" is not a number!"},
        {nullptr, 0, "\"m\" is not a number!"},
    });
}

TEST(lazy_value_converters, numbers_outside_the_range_fail_in_the_json_library)
{
    // 3000000000 is a number, so it passes the check of the kind, but it exceeds 2147483647 and
    // JsonCpp's own conversion throws. Callers therefore meet a different exception type here than
    // for a mistyped member.
    EXPECT_TRUE(fails_in_json_library([] { read_once<numeric_value>("3000000000"); }));
    EXPECT_TRUE(fails_in_json_library([] { read_once<numeric_value>("1e10"); }));
    // The optional form does not catch it either.
    EXPECT_TRUE(fails_in_json_library([] { read_once<optional_value<numeric_value>>("-3000000000"); }));
    EXPECT_TRUE(fails_in_json_library([] { read_once<optional_value<unumeric_value>>("-1"); }));
    EXPECT_TRUE(fails_in_json_library([] { read_once<optional_value<unumeric_value>>("4294967296"); }));
}

TEST(lazy_value_converters, unumeric_reads_any_number_as_unsigned)
{
    // The fraction is dropped here too, so 2.5 reads as 2. The text "2" is of the wrong kind and
    // becomes an empty optional, whereas an unsuitable number, as in the test above, still throws.
    EXPECT_EQ(boost::make_optional(2u), read_once<optional_value<unumeric_value>>("2.5"));
    EXPECT_EQ(boost::make_optional(4294967295u), read_once<optional_value<unumeric_value>>("4294967295"));
    EXPECT_EQ(boost::none, read_once<optional_value<unumeric_value>>("\"2\""));
}

TEST(lazy_value_converters, timestamp_reads_time_texts)
{
    const Json::Value object = parse_json(
        R"({"good":"1970-01-02T00:00:01.789Z","bad":"no date","number":5,"nested":{"t":"x"}})");
    lazy_value<timestamp_value> good;
    // One day is 86400000 ms and 00:00:01.789 adds 1789 ms, which makes 86401789 ms since the
    // epoch.
    EXPECT_EQ(timestamp(std::chrono::milliseconds(86401789)), good.get(object, "good"));

    // A text that is no time fails while being parsed; a number or a missing member already fails
    // for not being a string. With a null description the message names the key, otherwise the
    // description takes its place.
    const struct
    {
        const char* key;
        const char* description;
        failure expected;
    } cases[] = {
        {"bad", nullptr, core_error("failed to parse timestamp: \"bad\"")},
        {"bad", "entered.time", core_error("failed to parse timestamp: \"entered.time\"")},
        {"number", nullptr, core_error("\"number\" is not a string!")},
        {"missing", nullptr, core_error("\"missing\" is not a string!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        lazy_value<timestamp_value> value;
        EXPECT_EQ(c.expected, failure_of([&] { value.get(object, c.key, c.description); }));
    }
}

TEST(lazy_value_converters, string_arrays_skip_other_kinds_and_sort)
{
    using strings = std::vector<std::string>;
    using policy = array_value<string_value, sort_values>;
    // The outer parentheses keep the preprocessor from taking the commas inside the braces as
    // separators of macro arguments.
    EXPECT_EQ((strings{"a", "b", "b"}), read_once<policy>(R"(["b","a","b"])"));
    // Elements of another kind are dropped without an error, so four elements give two strings. An
    // array holding nothing but numbers reads as empty; the read fails only when the member itself
    // is no array.
    EXPECT_EQ((strings{"a", "c"}), read_once<policy>(R"(["a",1,null,"c"])"));
    // Sorting compares character codes, not dictionary order: "B" (66) comes before "a" (97).
    EXPECT_EQ((strings{"B", "a"}), read_once<policy>(R"(["a","B"])"));
    EXPECT_EQ(strings{}, read_once<policy>("[]"));
    EXPECT_EQ(strings{}, read_once<policy>("[1,2]"));
    EXPECT_EQ(core_error("\"m\" is not an array!"), failure_of([] { read_once<policy>(nullptr); }));
    EXPECT_EQ(core_error("\"m\" is not an array!"), failure_of([] { read_once<policy>("\"a\""); }));
    EXPECT_EQ((strings{"b", "a"}), (read_once<array_value<string_value, do_not_sort_values>>(R"(["b","a"])")));
}

// A nested view as the object views make them: it refers to its JSON member.
struct item
{
    virtual ~item() = default;
    virtual int get_x() const = 0;
};

// The view keeps a reference into the JSON and must not outlive it. get_x is const yet may fill
// m_x on its first call, which works because lazy_value's get is itself const.
struct item_impl : item
{
    explicit item_impl(const Json::Value& _json_value)
        : m_json_value(_json_value)
    {
    }
    int get_x() const override { return m_x.get(m_json_value, "x", "items.x"); }

    const Json::Value& m_json_value;
    lazy_value<numeric_value> m_x;
};

TEST(lazy_value_converters, object_arrays_give_nested_views_in_array_order)
{
    // The 5 is skipped, so views[1] is the array's third element, {"y":2}. Its lacking "x" does
    // not disturb building the array; the error comes only when get_x reads the member.
    const Json::Value object = parse_json(R"({"items":[{"x":1},5,{"y":2},{"x":3}]})");
    lazy_value<array_value<object_value<item, item_impl>, do_not_sort_values>> items;
    const auto& views = items.get(object, "items");
    ASSERT_EQ(3u, views.size());
    EXPECT_EQ(1, views[0].get_x());
    EXPECT_EQ(core_error("\"items.x\" is not a number!"), failure_of([&] { views[1].get_x(); }));
    EXPECT_EQ(3, views[2].get_x());
    // The nested views refer into the JSON; they copy none of it.
    EXPECT_EQ(&object["items"][0], &views[0].m_json_value);
}

TEST(lazy_value_converters, objects_are_handed_out_by_their_interface)
{
    const Json::Value object = parse_json(R"({"item":{"x":4},"other":[1]})");
    lazy_value<object_value<item, item_impl>> nested;
    const item& view = nested.get(object, "item");
    EXPECT_EQ(4, view.get_x());
    // The same address on the second read shows that the view is built once and kept in the cache,
    // so references to it hold as long as the lazy_value does.
    EXPECT_EQ(&view, &nested.get(object, "item"));

    // An array is no object: the required form throws, while the optional form below reads the
    // same member as empty.
    lazy_value<object_value<item, item_impl>> other;
    EXPECT_EQ(core_error("\"other\" is not an object!"), failure_of([&] { other.get(object, "other"); }));

    lazy_value<optional_value<object_value<item, item_impl>>> optional;
    EXPECT_FALSE(optional.get(object, "other"));
}

TEST(lazy_value, optional_members_read_as_empty_when_missing_null_or_mistyped)
{
    const Json::Value object = parse_json(R"({"s":"text","n":null,"b":"true","flag":false})");
    lazy_value<optional_value<string_value>> present;
    ASSERT_TRUE(present.get(object, "s"));
    EXPECT_EQ("text", *present.get(object, "s"));

    for (const char* key : {"n", "missing"}) {
        lazy_value<optional_value<string_value>> value;
        EXPECT_EQ(boost::none, value.get(object, key)) << key;
    }
    lazy_value<optional_value<bool_value>> mistyped;
    EXPECT_EQ(boost::none, mistyped.get(object, "b"));
    lazy_value<optional_value<bool_value>> flag;
    // A member that is present and false must stay distinct from an absent one, so the whole
    // optional is compared and not just its truth.
    EXPECT_EQ(boost::make_optional(false), flag.get(object, "flag"));
}

TEST(lazy_value, a_failed_read_fails_again_and_leaves_the_cache_empty)
{
    // The two objects stand for one member before and after it becomes readable; a single
    // lazy_value reads both in turn.
    const Json::Value empty = parse_json("{}");
    const Json::Value filled = parse_json(R"({"uid":"u1"})");
    lazy_value<string_value> uid;
    EXPECT_EQ(core_error("\"uid\" is not a string!"), failure_of([&] { uid.get(empty, "uid"); }));
    EXPECT_EQ(core_error("\"uid\" is not a string!"), failure_of([&] { uid.get(empty, "uid"); }));
    // Nothing marks the failure: the next read converts the member anew.
    EXPECT_EQ("u1", uid.get(filled, "uid"));
}

TEST(lazy_value, a_converted_member_is_cached_and_the_json_not_read_again)
{
    const Json::Value first = parse_json(R"({"uid":"u1","n":null})");
    const Json::Value second = parse_json(R"({"uid":"u2","n":"now here"})");

    lazy_value<string_value> uid;
    const std::string& text = uid.get(first, "uid");
    // The cache does not remember which object or key it was filled from. One lazy_value therefore
    // has to serve one member of one object; with a second object it silently returns the first
    // value.
    EXPECT_EQ("u1", uid.get(second, "uid"));
    EXPECT_EQ(&text, &uid.get(second, "uid"));

    // An empty optional is cached like any other result.
    lazy_value<optional_value<string_value>> optional;
    EXPECT_EQ(boost::none, optional.get(first, "n"));
    // "n" is a text in the second object, but the empty result of the first read stands.
    EXPECT_EQ(boost::none, optional.get(second, "n"));

    // A copy carries the cache with it.
    const lazy_value<string_value> copy = uid;
    // An uncached read of {} would throw, so "u1" can only come from the copied cache.
    EXPECT_EQ("u1", copy.get(parse_json("{}"), "uid"));
}

TEST(lazy_value, the_description_names_the_member_in_messages)
{
    const Json::Value object = parse_json(R"({"mac":5})");
    lazy_value<string_value> mac;
    EXPECT_EQ(core_error("\"t2t_no_alarm.mac\" is not a string!"),
              failure_of([&] { mac.get(object, "mac", "t2t_no_alarm.mac"); }));
}

TEST(lazy_value, a_lookup_in_json_that_is_no_object_fails_in_the_json_library)
{
    const Json::Value array = parse_json("[1,2]");
    lazy_value<string_value> required;
    lazy_value<optional_value<string_value>> optional;
    // JsonCpp allows a lookup by name only in an object or a null value. The lookup throws before
    // a policy sees any member, which is why the optional form does not turn this into an empty
    // result.
    EXPECT_TRUE(fails_in_json_library([&] { required.get(array, "uid"); }));
    EXPECT_TRUE(fails_in_json_library([&] { optional.get(array, "uid"); }));

    // A null object reads every member as null.
    const Json::Value null;
    EXPECT_EQ(core_error("\"uid\" is not a string!"), failure_of([&] { required.get(null, "uid"); }));
    EXPECT_EQ(boost::none, optional.get(null, "uid"));
}

TEST(lazy_value, every_conversion_failure_carries_the_location_of_make_exception)
{
    const Json::Value object = parse_json("{}");
    // Returns file and line as one text to compare. If nothing is thrown, the fixed text lacks the
    // file name and fails the first check.
    const auto location_of = [&](const std::function<void()>& _call) {
        try {
            _call();
        } catch (const orvix::libs::core::exception& e) {
            return std::string(e.get_source_location().file()) + ":" + std::to_string(e.get_source_location().line());
        }
        return std::string("nothing thrown");
    };
    lazy_value<string_value> text;
    lazy_value<object_value<item, item_impl>> nested;
    lazy_value<array_value<string_value, sort_values>> strings;
    const std::string first = location_of([&] { text.get(object, "a"); });
    EXPECT_NE(std::string::npos, first.find("context_utils/lazy_value.h:")) << first;
    EXPECT_EQ(first, location_of([&] { nested.get(object, "b"); }));
    EXPECT_EQ(first, location_of([&] { strings.get(object, "c"); }));
    // This exception is thrown from the test itself, yet carries the same location: it is recorded
    // where make_exception builds the exception, not at the throw.
    EXPECT_EQ(first, location_of([] { throw utils::make_exception("k", nullptr, "x"); }));
}

// The exception comes back as a value, so the caller has to write the throw itself; a bare call
// reports nothing.
TEST(utils, make_exception_builds_the_message_without_throwing)
{
    EXPECT_EQ("\"uid\" is not a string!", utils::make_exception("uid", nullptr, "a string").get_string_error());
    EXPECT_EQ("\"entered.x\" is not a number!",
              utils::make_exception("x", "entered.x", "a number").get_string_error());
}

TEST(json_template, keeps_its_own_copy_and_tells_origins_apart)
{
    Json::Value value = parse_json(R"({"plist":{"uid":"u"}})");
    const json_notify notify(value);
    // Changing the source after wrapping would show through if the wrapper held a reference.
    value["plist"]["uid"] = "changed";
    EXPECT_EQ("u", notify.get_json()["plist"]["uid"].asString());
    EXPECT_EQ("u", json_notify(notify).get_json()["plist"]["uid"].asString());
    // The wrappers differ only as types, so handing an answer to a function that expects a single
    // object does not compile.
    static_assert(!std::is_same<json_notify, json_object>::value, "distinct types");
    static_assert(!std::is_same<json_object, json_answer>::value, "distinct types");
    static_assert(!std::is_convertible<Json::Value, json_object>::value, "made only on purpose");
}

}  // namespace
}  // namespace context_utils_test
