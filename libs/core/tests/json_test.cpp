/*
 * Pins the behaviour of the JSON helpers: printing, parsing, member lookup, typed access, and the
 * validator that logs what is missing or of the wrong kind. The plain tests compare return values
 * directly. The validator tests read the log itself: a PULL socket is bound on loopback, the
 * logger connects to it, and the records the validator writes are received back in order. SetUp()
 * has to take the connection record first, after which each logged() call returns what was written
 * since the one before.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <zmq.hpp>

#include "core/exception.h"
#include "core/json.h"
#include "core/logger.h"

namespace core = orvix::libs::core;
namespace json = orvix::libs::core::json;

namespace {

// Shorthand for texts that are known to parse, since parse() throws for others. The result is
// whatever the text holds, so "[1]" gives an array.
Json::Value object_of(const std::string& _text)
{
    return json::parse(_text, CORE_LOCATION);
}

// The log collector's end: a PULL socket on a loopback port that the root
// logger's debug socket connects to.
class pull_socket
{
public:
    pull_socket()
    {
        // Bounds each receive at ten seconds, so a record that never comes makes a test fail and
        // not hang.
        m_socket.set(zmq::sockopt::rcvtimeo, 10000);
        // Lets the socket close at once at the end of a test, without waiting for messages still
        // pending.
        m_socket.set(zmq::sockopt::linger, 0);
        // The wildcard lets the system choose a free port; endpoint() then reads back the actual
        // address for the logger.
        m_socket.bind("tcp://127.0.0.1:*");
    }

    std::string endpoint() const { return m_socket.get(zmq::sockopt::last_endpoint); }

    // The next record's text after the prefix and the date; "" on timeout.
    std::string receive()
    {
        zmq::message_t message;
        // An empty result means that the receive time-out has passed.
        if (!m_socket.recv(message)) {
            return std::string();
        }
        const std::string text = message.to_string();
        const std::string prefix = "&kelvane:json ";
        // Only the length of the sample matters: 24 characters, which with the 14 of the prefix
        // puts the text at offset 38.
        const size_t date_size = std::string("2024-05-01 12:34:56.789 ").size();
        if (text.compare(0, prefix.size(), prefix) != 0 || text.size() < prefix.size() + date_size) {
            // Returned with its full text so that a comparison fails and shows what arrived,
            // instead of cutting a record of another shape at the wrong place.
            return "unexpected record: " + text;
        }
        return text.substr(prefix.size() + date_size);
    }

private:
    // Declared before the socket, which is created from it. Members are destroyed in reverse
    // order, so the socket is closed first, as the context waits for its sockets when it ends.
    zmq::context_t m_context;
    zmq::socket_t m_socket{m_context, zmq::socket_type::pull};
};

class validator_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The socket is already bound when the logger connects. Reading the connection record
        // proves that the path works and keeps it out of the first logged() result.
        m_logger.connect(m_collector.endpoint());
        ASSERT_EQ(m_collector.receive(), "Connected to socket");
    }

    // What the validator logged since the last call: a closing record marks
    // the end, so a check that logs nothing is seen as such.
    std::vector<std::string> logged()
    {
        m_logger.info("end of checks");
        std::vector<std::string> records;
        for (std::string record = m_collector.receive(); record != "end of checks";
             record = m_collector.receive()) {
            // receive() gives an empty string on a time-out. The marker makes the comparison fail,
            // and leaving the loop avoids waiting again and again for a closing record that is not
            // coming.
            if (record.empty()) {
                records.push_back("timeout");
                break;
            }
            records.push_back(record);
        }
        return records;
    }

    // The record of one failed check of a validator named "$pos" that was
    // created at _location.
    static std::string record(const core::source_location& _location, const std::string& _text)
    {
        return std::string(_location.short_file()) + ":" + std::to_string(_location.line()) + " $pos: " + _text;
    }

    // Declared before the logger, so it is there for the logger's whole life.
    pull_socket m_collector;
    // These two names form the prefix "&kelvane:json " that receive() expects, so they have to
    // change together.
    core::logger m_logger{"kelvane", "json"};
};

}  // namespace

TEST(json_to_string, compact_sorted_and_utf8_unchanged)
{
    Json::Value value;
    // Inserted in the order b, a and printed as a, b: the output follows the sorted keys, which
    // makes it fit for exact comparison.
    value["b"] = 1;
    value["a"] = "x";
    EXPECT_EQ(json::to_string(value), R"({"a":"x","b":1})");

    Json::Value nested;
    // Holds UTF-8 sequences of two, three and four bytes, a slash and the byte 7F, all of which
    // must come out unescaped.
    nested["text"] = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x8D / \x7F";
    nested["escaped"] = std::string("\"\\\n\t\x01", 5);
    nested["list"].append(Json::Value());
    // Doubles are printed with 17 significant digits, so 0.1 comes out as 0.10000000000000001 and
    // reads back as the same value.
    nested["list"].append(0.1);
    nested["list"].append(true);
    nested["list"].append(Json::Value(Json::objectValue));
    // Sorts before "escaped" although it was added last, since keys are compared by byte value and
    // capitals come first.
    nested["B"] = -3;
    EXPECT_EQ(json::to_string(nested),
              "{\"B\":-3,\"escaped\":\"\\\"\\\\\\n\\t\\u0001\",\"list\":[null,0.10000000000000001,true,{}],"
              "\"text\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x8D / \x7F\"}");
    EXPECT_EQ(json::to_string(Json::Value()), "null");
}

TEST(json_parse, accepted_and_refused_texts)
{
    // An empty text is a failure with a message, not a null document, so callers have to look at
    // ok and not at the result alone.
    const auto empty = json::try_parse("");
    EXPECT_FALSE(empty.ok);
    EXPECT_FALSE(empty.error.empty());
    EXPECT_TRUE(empty.result.isNull());
    EXPECT_FALSE(json::try_parse(boost::string_view()).ok);

    // The member "a" was complete when the text broke off, yet the result is null: a failed parse
    // never hands out half an object.
    const auto partial = json::try_parse(R"({"a": 1, "b": )");
    EXPECT_FALSE(partial.ok);
    EXPECT_TRUE(partial.result.isNull());

    // The parser is lenient in three ways here: a comment is skipped, the last of two equal keys
    // wins, and text after the first complete value is ignored.
    const auto trailing = json::try_parse(R"(/* note */ {"a": 1, "a": 2} and then some text)");
    ASSERT_TRUE(trailing.ok);
    EXPECT_TRUE(trailing.error.empty());
    EXPECT_EQ(json::to_string(trailing.result), R"({"a":2})");

    // Only the view's characters are read, not what follows them in memory.
    const std::string buffer = R"({"a": 1}{"b": 2})";
    // The first 8 characters are exactly {"a": 1}. With 7 the closing brace is cut off, and the
    // parse must fail even though the brace follows in memory.
    EXPECT_EQ(json::to_string(json::try_parse(boost::string_view(buffer.data(), 8)).result), R"({"a":1})");
    EXPECT_FALSE(json::try_parse(boost::string_view(buffer.data(), 7)).ok);

    EXPECT_FALSE(json::try_parse("{'a': 1}").ok);
    // A bare number is accepted, so a successful parse does not mean that the result is an object.
    EXPECT_TRUE(json::try_parse("5").ok);
}

// The reader throws for nesting past its limit of 1000 levels; try_parse turns
// that into a failed result and parse into its own exception.
TEST(json_parse, nesting_past_the_reader_limit_fails_without_throwing)
{
    // The limit lies between 1000 and 1001 levels. The deeper texts fail alike with and without
    // their closing brackets, so it is the depth that stops the reader and not the missing end.
    const struct
    {
        std::string text;
        bool ok;
    } cases[] = {
        {std::string(1000, '[') + std::string(1000, ']'), true},
        {std::string(1001, '['), false},
        {std::string(1001, '[') + std::string(1001, ']'), false},
        {std::string(100000, '['), false},
        {"{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}", false},
    };
    for (const auto& c : cases) {
        // Declared ahead with a failed state, because the call has to be an assignment inside
        // ASSERT_NO_THROW and the result is needed after it.
        json::parse_result parsed{Json::Value(), false, std::string()};
        ASSERT_NO_THROW(parsed = json::try_parse(c.text)) << c.text.size();
        EXPECT_EQ(parsed.ok, c.ok) << c.text.size();
        if (!c.ok) {
            EXPECT_TRUE(parsed.result.isNull());
            // The name in the error text shows that the depth limit caused the failure and not an
            // ordinary syntax error.
            EXPECT_NE(parsed.error.find("stackLimit"), std::string::npos) << parsed.error;
            EXPECT_THROW(json::parse(c.text, CORE_LOCATION), core::exception);
        }
    }
}

TEST(json_parse, parse_throws_with_the_given_location)
{
    // Kept in a variable so that the line compared below is this one, which shows that the
    // exception carries the caller's location and not one inside parse().
    const auto location = CORE_LOCATION;
    try {
        json::parse("{", location);
        FAIL();
    } catch (const core::exception& e) {
        // rfind() with position 0 only looks at the start, so this tests for a prefix.
        EXPECT_EQ(e.get_string_error().rfind("parse error: ", 0), 0u);
        EXPECT_EQ(e.get_string_error(), "parse error: " + json::try_parse("{").error);
        EXPECT_EQ(e.get_source_location().line(), location.line());
    }
    EXPECT_EQ(json::parse(R"({"a": [1]})", CORE_LOCATION)["a"][0].asInt(), 1);
}

TEST(json_members, find_value)
{
    const Json::Value value = object_of(R"({"a": 1, "n": null, "": "empty key"})");
    const auto a = json::find_value(value, "a");
    ASSERT_TRUE(a);
    // The addresses are equal, so the result refers to the member itself and is valid only as long
    // as the value is.
    EXPECT_EQ(&*a, &value["a"]);
    // A member that is null counts as absent, just like a key that does not exist.
    EXPECT_FALSE(json::find_value(value, "n"));
    EXPECT_FALSE(json::find_value(value, "absent"));
    EXPECT_EQ(json::find_value(value, "")->asString(), "empty key");
    // A null value is treated as an object without members, whereas an array or a number throws,
    // as the next two checks show.
    EXPECT_FALSE(json::find_value(Json::Value(), "a"));
    EXPECT_THROW(json::find_value(object_of("[1]"), "a"), Json::LogicError);
    EXPECT_THROW(json::find_value(Json::Value(5), "a"), std::exception);
}

TEST(json_members, string_views_hold_exactly_their_bytes)
{
    // The length is given because a string made from the literal alone would end at the zero byte.
    const std::string bytes("a\0b", 3);
    const Json::Value value = json::make_value(bytes);
    ASSERT_TRUE(value.isString());
    EXPECT_EQ(value.asString(), bytes);
    const auto view = json::as_string_view(value);
    EXPECT_EQ(view, boost::string_view(bytes));
    EXPECT_NE(view.data(), bytes.data());  // a view of the value's own copy
    EXPECT_EQ(json::make_value(boost::string_view()).asString(), "");
    // For a value that is not a string the result is an empty view, the same as for an empty
    // string. try_string_view() keeps the two apart by returning nothing, which the next test
    // checks.
    EXPECT_TRUE(json::as_string_view(Json::Value(5)).empty());
    EXPECT_EQ(json::try_string_view(value), boost::string_view(bytes));
}

TEST(json_members, typed_accessors_follow_the_libraries_tests)
{
    const Json::Value value = object_of(
        R"({"int": 5, "real": 5.0, "half": 2.5, "text": "5", "neg": -1, "big": 3000000000, "flag": true,
            "object": {}, "null": null})");
    EXPECT_EQ(json::try_int(value["int"]), 5);
    // The value decides and not the spelling: 5.0 is a whole number and counts as an int, 2.5 does
    // not. Texts such as "5" are not converted.
    EXPECT_EQ(json::try_int(value["real"]), 5);
    EXPECT_FALSE(json::try_int(value["half"]));
    EXPECT_FALSE(json::try_int(value["text"]));
    // 3000000000 is above the largest 32-bit int, 2147483647, but fits an unsigned one, which goes
    // up to 4294967295.
    EXPECT_FALSE(json::try_int(value["big"]));
    EXPECT_FALSE(json::try_int(value["flag"]));
    EXPECT_EQ(json::try_uint(value["big"]), 3000000000u);
    EXPECT_FALSE(json::try_uint(value["neg"]));
    EXPECT_EQ(json::try_bool(value["flag"]), true);
    EXPECT_FALSE(json::try_bool(value["int"]));
    EXPECT_FALSE(json::try_string_view(value["int"]));
    EXPECT_FALSE(json::try_string_view(value["null"]));
    EXPECT_EQ(&*json::try_object(value["object"]), &value["object"]);
    EXPECT_FALSE(json::try_object(value["null"]));
}

TEST_F(validator_test, records_name_the_creator_the_validator_and_the_failure)
{
    const Json::Value message = object_of(R"({"id": 5.0, "text": "5", "n": null, "data": {"x": 1}})");
    // Taken once and given to the validator, so every expected record carries this line, whichever
    // check failed.
    const auto location = CORE_LOCATION;
    json::validator validator("$pos", m_logger, &core::component_logger::error, location);

    EXPECT_EQ(validator.get_int(message, "id", "pos"), 5);
    EXPECT_EQ(validator.get_object(message, "data", "pos")->get("x", 0).asInt(), 1);
    EXPECT_TRUE(validator.ok());
    // Checks that succeed log nothing.
    EXPECT_TRUE(logged().empty());

    EXPECT_FALSE(validator.get_int(message, "text", "pos"));
    EXPECT_FALSE(validator.ok());
    EXPECT_EQ(logged(), std::vector<std::string>{record(location, "'text' in 'pos' is not an int")});

    // Further failures each log one line; ok() stays false after a success.
    EXPECT_FALSE(validator.get_string_view(message, "absent", "pos"));
    // The last argument only names the object in the log text. The search is in message itself,
    // and since "n" is null there it is reported as not found.
    EXPECT_FALSE(validator.find_value(message, "n", "data"));
    EXPECT_TRUE(validator.get_int(message, "id", "pos"));
    EXPECT_FALSE(validator.ok());
    EXPECT_EQ(logged(), (std::vector<std::string>{record(location, "could not find 'absent' in object 'pos'"),
                                                  record(location, "could not find 'n' in object 'data'")}));
}

TEST_F(validator_test, kind_mismatches)
{
    const Json::Value message =
        object_of(R"({"number": 1.5, "negative": -1, "text": "x", "flag": true, "list": [1], "object": {}})");
    const auto location = CORE_LOCATION;
    json::validator validator("$pos", m_logger, &core::component_logger::warning, location);

    // Each failure is logged even though ok() is false from the first one on, and the records are
    // compared in the order of the calls.
    EXPECT_FALSE(validator.get_string_view(message, "number", "pos"));
    EXPECT_FALSE(validator.get_int(message, "number", "pos"));
    EXPECT_FALSE(validator.get_uint(message, "negative", "pos"));
    EXPECT_FALSE(validator.get_object(message, "list", "pos"));
    EXPECT_FALSE(validator.get_uint64(message, "negative", "pos"));
    EXPECT_FALSE(validator.get_double(message, "text", "pos"));
    EXPECT_FALSE(validator.get_bool(message, "text", "pos"));
    EXPECT_FALSE(validator.get_array(message, "object", "pos"));
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            record(location, "'number' in 'pos' is not a string"),
                            record(location, "'number' in 'pos' is not an int"),
                            record(location, "'negative' in 'pos' is not an uint"),
                            record(location, "'list' in 'pos' is not an object"),
                            record(location, "'negative' in 'pos' is not an uint64"),
                            record(location, "'text' in 'pos' is not a double"),
                            record(location, "'text' in 'pos' is not a bool"),
                            record(location, "'object' in 'pos' is not an array"),
                        }));

    // A new validator is needed because the one above stays failed. The level differs between the
    // validators, but the record texts do not depend on it.
    json::validator fresh("$pos", m_logger, &core::component_logger::debug, location);
    // 18000000000000000000 is above the signed 64-bit maximum of about 9.22e18, so this passes
    // only if the value stays unsigned all the way.
    EXPECT_EQ(fresh.get_uint64(object_of(R"({"v": 18000000000000000000})"), "v", "pos"), 18000000000000000000u);
    // A whole number is accepted as a double, while the text above was not.
    EXPECT_EQ(fresh.get_double(message, "negative", "pos"), -1.0);
    EXPECT_EQ(fresh.get_bool(message, "flag", "pos"), true);
    EXPECT_EQ(fresh.get_array(message, "list", "pos")->size(), 1u);
    EXPECT_EQ(fresh.get_uint(object_of(R"({"v": 7})"), "v", "pos"), 7u);
    EXPECT_TRUE(fresh.ok());
    EXPECT_TRUE(logged().empty());
}

TEST_F(validator_test, parse_results_and_optionals)
{
    const auto location = CORE_LOCATION;
    json::validator validator("$pos", m_logger, &core::component_logger::error, location);

    const auto good = json::try_parse(R"({"a": 1})");
    // Returns a reference to the result inside its argument, not a copy, so the parse result has
    // to outlive its use.
    EXPECT_EQ(&validator.ensure_ok(good, "message"), &good.result);
    EXPECT_TRUE(validator.ensure_initialized(boost::optional<int>(1), "timestamp"));
    EXPECT_TRUE(validator.ok());
    EXPECT_TRUE(logged().empty());

    const auto bad = json::try_parse("{");
    // On failure the caller still gets a null value and can go on with further checks; ok() tells
    // the difference.
    EXPECT_TRUE(validator.ensure_ok(bad, "message").isNull());
    EXPECT_FALSE(validator.ok());
    EXPECT_FALSE(validator.ensure_initialized(boost::optional<int>(), "timestamp"));
    // A filled optional on a failed validator: false, and no message.
    EXPECT_FALSE(validator.ensure_initialized(boost::optional<int>(1), "timestamp"));
    validator.ensure_ok(good, "message");
    EXPECT_FALSE(validator.ok());
    // Four calls were made since the last look at the log, but only the two that failed themselves
    // left a record.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            record(location, "Can not parse json: message, error: " + bad.error),
                            record(location, "Can not parse timestamp"),
                        }));
}

TEST_F(validator_test, stream_constructor_writes_to_both)
{
    std::ostringstream stream;
    const auto location = CORE_LOCATION;
    json::validator validator("$pos", m_logger, stream, location);
    validator.get_int(object_of(R"({"a": "1"})"), "a", "pos");
    validator.get_int(object_of("{}"), "b", "pos");
    // The stream gets the validator's name and the text, one line per failure, without the file
    // and line that the log record carries.
    EXPECT_EQ(stream.str(), "$pos: 'a' in 'pos' is not an int\n$pos: could not find 'b' in object 'pos'\n");
    EXPECT_EQ(logged(), (std::vector<std::string>{record(location, "'a' in 'pos' is not an int"),
                                                  record(location, "could not find 'b' in object 'pos'")}));

    // With neither a level nor a stream given, failures still reach the log.
    json::validator plain("$pos", m_logger, location);
    plain.get_bool(object_of("{}"), "c", "pos");
    EXPECT_EQ(logged(), std::vector<std::string>{record(location, "could not find 'c' in object 'pos'")});
}

TEST_F(validator_test, searching_an_array_throws)
{
    json::validator validator("$pos", m_logger, &core::component_logger::error, CORE_LOCATION);
    // The JSON library's own exception passes straight through the validator, which logs nothing,
    // so callers have to make sure that they do not search an array.
    EXPECT_THROW(validator.get_int(object_of("[1]"), "a", "pos"), Json::LogicError);
    EXPECT_TRUE(logged().empty());
}
