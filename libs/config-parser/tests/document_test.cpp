/*
 * Checks JSON documents from text to typed look-up: a helper parses a string through
 * config::create, and the tests then query the document by key, by path or by walking its values.
 * They pin down which inputs throw and with what message, how duplicate members and key order come
 * out, and which numbers read as which type. Failure texts are compared literally, so a change of
 * wording in get_by_path shows up here.
 */
#include <gtest/gtest.h>

#include <json/value.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/optional/optional_io.hpp>

#include "config_parser/config.h"

namespace config = orvix::libs::config;

namespace {

// The stream dies when this returns, so the tests also rely on the document keeping nothing that
// points into it.
std::unique_ptr<config::config> read(const std::string& _text)
{
    std::istringstream stream(_text);
    return config::config::create<config::type::json>(stream);
}

}  // namespace

TEST(document, reads_comments_and_ignores_text_after_the_root)
{
    const auto document = read("// settings\n{ /* inline */ \"a\": 1 } trailing text");
    EXPECT_EQ(document->get<int>("a"), 1);
    EXPECT_EQ(document->get_root().get_keys(), std::vector<std::string>{"a"});
}

TEST(document, invalid_text_throws_runtime_error_with_prefix)
{
    // In turn: no text, an unclosed object, single quotes, a NaN literal and a missing colon. The
    // loop variable is a std::string so that each literal can be passed on and printed.
    for (const std::string text : {"", "{", "{'a': 1}", "{\"a\": NaN}", "{\"a\" 1}"}) {
        try {
            read(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            // rfind with start position 0 can match only at the very beginning, so a result of 0
            // means that the message starts with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot parse json: ", 0), 0u) << e.what();
            EXPECT_GT(std::string(e.what()).size(), std::string("Cannot parse json: ").size());
            // Catching by reference keeps the dynamic type, which lets this cast find a
            // boost::exception base beside std::runtime_error.
            EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
        }
    }
}

TEST(document, unreadable_stream_is_a_parse_error)
{
    std::ifstream missing("/nonexistent/kelvane/config.json");
    EXPECT_THROW(config::config::create<config::type::json>(missing), std::runtime_error);
    // On Linux a directory may open without error and fail only when it is read, a different route
    // to failure than the missing file above.
    std::ifstream directory("/");
    EXPECT_THROW(config::config::create<config::type::json>(directory), std::runtime_error);
}

TEST(document, nesting_beyond_the_reader_limit_throws_the_readers_own_error)
{
    // 1100 arrays inside one another are well-formed JSON, so only the depth can make the reader
    // refuse them. The catch takes std::exception because the test fixes the message, not the
    // type.
    const std::string text = std::string(1100, '[') + std::string(1100, ']');
    try {
        read(text);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find("Cannot parse json: "), std::string::npos) << e.what();
    }
}

TEST(document, later_duplicate_member_wins_and_keys_are_sorted)
{
    // The second x has to win inside JsonCpp, whose objects hold one value per name:
    // dictionary_impl::add_value would keep the first.
    const auto document = read(R"({"x": 1, "x": 2, "o": {"b": 1, "a": 2, "B": 3}})");
    EXPECT_EQ(document->get<int>("x"), 2);
    const auto object = document->get<const config::dictionary&>("o");
    ASSERT_TRUE(object);
    // Byte order puts capitals first: B is 0x42, a is 0x61 and b is 0x62.
    EXPECT_EQ(object->get_keys(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(document, accessors_never_convert_between_kinds)
{
    const auto document =
        read(R"({"t": true, "one": 1, "five": "5", "half": 2.5, "whole": 5.0, "null": null, "o": {}, "a": []})");
    const auto& root = document->get_root();
    // Dereferences without a test, so it may be asked only for keys present in the text above; the
    // absent key goes through get_value directly.
    const auto value = [&root](const std::string& _key) -> const config::value& { return *root.get_value(_key); };

    EXPECT_EQ(value("t").as_bool(), true);
    EXPECT_FALSE(value("t").as_int());
    EXPECT_FALSE(value("one").as_bool());
    EXPECT_EQ(value("one").as_int(), 1);
    EXPECT_EQ(value("one").as_double(), 1.0);
    EXPECT_FALSE(value("five").as_int());
    EXPECT_EQ(value("five").as_string(), std::string("5"));
    EXPECT_FALSE(value("half").as_int());
    EXPECT_EQ(value("half").as_double(), 2.5);
    // 5.0 has no fraction and therefore reads both as int and as double, like 1 above; 2.5 reads
    // only as double.
    EXPECT_EQ(value("whole").as_int(), 5);
    EXPECT_EQ(value("whole").as_double(), 5.0);
    EXPECT_FALSE(value("one").as_string());
    EXPECT_TRUE(value("o").as_object());
    EXPECT_FALSE(value("o").as_array());
    EXPECT_TRUE(value("a").as_array());
    EXPECT_FALSE(value("a").as_object());

    // A null member exists, so get_value finds it, yet it is of no kind that an accessor knows.
    // The absent key at the end differs: there get_value itself gives none.
    const config::value& null = value("null");
    EXPECT_FALSE(null.as_bool());
    EXPECT_FALSE(null.as_int());
    EXPECT_FALSE(null.as_double());
    EXPECT_FALSE(null.as_string());
    EXPECT_FALSE(null.as_object());
    EXPECT_FALSE(null.as_array());
    EXPECT_FALSE(root.get_value("absent"));
}

TEST(document, arrays_keep_their_order_and_nested_kinds)
{
    const auto document = read(R"({"list": [3, {"k": "v"}, [true, [1]], "s"]})");
    const auto list = document->get_root().get_value("list")->as_array();
    ASSERT_TRUE(list);
    std::vector<const config::value*> elements;
    // The range yields references to elements owned by the document, so the collected pointers
    // stay valid after the loop.
    for (config::value& element : *list) {
        elements.push_back(&element);
    }
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0]->as_int(), 3);
    ASSERT_TRUE(elements[1]->as_object());
    EXPECT_EQ(elements[1]->as_object()->get<std::string>("k"), std::string("v"));
    const auto nested = elements[2]->as_array();
    ASSERT_TRUE(nested);
    auto it = nested->begin();
    EXPECT_EQ(it->as_bool(), true);
    ++it;
    ASSERT_TRUE(it->as_array());
    EXPECT_EQ(it->as_array()->begin()->as_int(), 1);
    // The inner list has two elements, true and [1], so this second step must land on the end.
    EXPECT_EQ(++it, nested->end());
    EXPECT_EQ(elements[3]->as_string(), std::string("s"));
    // Walking backwards works too.
    auto back = list->end();
    --back;
    EXPECT_EQ(back->as_string(), std::string("s"));
}

TEST(document, roots_that_are_not_objects)
{
    // A scalar root leaves an empty dictionary. An array root shows up as a single key that holds
    // the first element; the 2 behind it is not among the keys.
    EXPECT_TRUE(read("5")->get_root().get_keys().empty());
    const auto array_root = read(R"([{"a": 1}, 2])");
    EXPECT_EQ(array_root->get_root().get_keys(), std::vector<std::string>{""});
    const auto first = array_root->get<const config::dictionary&>("");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get<int>("a"), 1);
}

TEST(document, get_by_path_values_and_failure_texts)
{
    const auto document = read(R"({
        "system": {"pidfile": "/run/k.pid", "number": 5, "null": null, "nested": {"deep": {"flag": false}}},
        "data_types": {"positions": 3},
        "port": 7.0, "fraction": 7.5, "obj": {}, "top": "s"
    })");
    EXPECT_EQ(document->get_by_path<std::string>({"system", "pidfile"}).value(), "/run/k.pid");
    EXPECT_EQ(document->get_by_path<bool>({"system", "nested", "deep", "flag"}).value(), false);
    // The text says 7.0, which counts as a whole number; fraction, 7.5, is among the failures
    // below.
    EXPECT_EQ(document->get_by_path<int>({"port"}).value(), 7);
    EXPECT_EQ(document->get_by_path<std::string>({"top"}).value(), "s");

    // Each pair holds the actual text, then the expected one. A step that is absent or not an
    // object is reported with the path up to it and then the whole path: positions is 3, so asking
    // for enable below it stops at data_types.positions. A last key that is absent or of another
    // kind gives the shorter field text with the type's name.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {document->get_by_path<std::string>({"absent", "pidfile"}).reason(),
         "Can not find object <object>: absent, path: absent.pidfile"},
        {document->get_by_path<std::string>({"top", "pidfile"}).reason(),
         "Can not find object <object>: top, path: top.pidfile"},
        {document->get_by_path<std::string>({"system", "absent"}).reason(), "Can not find field <string>: system.absent"},
        {document->get_by_path<std::string>({"system", "number"}).reason(), "Can not find field <string>: system.number"},
        {document->get_by_path<int>({"system", "null"}).reason(), "Can not find field <int>: system.null"},
        {document->get_by_path<bool>({"data_types", "positions", "enable"}).reason(),
         "Can not find object <object>: data_types.positions, path: data_types.positions.enable"},
        {document->get_by_path<bool>({"system", "nested", "absent", "flag"}).reason(),
         "Can not find object <object>: system.nested.absent, path: system.nested.absent.flag"},
        {document->get_by_path<int>({"fraction"}).reason(), "Can not find field <int>: fraction"},
        {document->get_by_path<std::string>({"obj"}).reason(), "Can not find field <string>: obj"},
        {document->get_by_path<bool>({"system", "pidfile"}).reason(), "Can not find field <bool>: system.pidfile"},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(failure.first, failure.second);
    }
    // An empty path has no first key to look up, so get_by_path has to return its failure before
    // it dereferences begin().
    EXPECT_FALSE(document->get_by_path<int>({}).ok());
}

TEST(document, whole_numbers_outside_int_escape_as_logic_error)
{
    // 3e9 is written as a real but is whole, so it passes the integral test in as_int and throws
    // in asInt just like 3000000000. The low and high members are the two ends of a 32-bit int and
    // must still be read.
    const auto document = read(
        R"({"big": 3000000000, "huge": 18000000000000000000, "real": 3e9, "low": -2147483648, "high": 2147483647})");
    EXPECT_EQ(document->get_by_path<int>({"low"}).value(), -2147483648);
    EXPECT_EQ(document->get_by_path<int>({"high"}).value(), 2147483647);
    for (const std::string key : {"big", "huge", "real"}) {
        EXPECT_THROW(document->get_by_path<int>({key}), Json::LogicError) << key;
        EXPECT_THROW(document->get<int>(key), Json::LogicError) << key;
    }
    // The int range limits as_int alone; the same number is available as a double.
    EXPECT_EQ(document->get_root().get_value("big")->as_double(), 3e9);
}

TEST(type_name, names_in_failure_texts)
{
    // Without its specialization this would give the full name of the std::basic_string template;
    // bool and int use the general version.
    EXPECT_EQ(config::get_type_name<std::string>(), "string");
    EXPECT_EQ(config::get_type_name<bool>(), "bool");
    EXPECT_EQ(config::get_type_name<int>(), "int");
}
