/*
 * Feeds configuration texts to the config constructor and checks the values read or the exact
 * error. Nearly all texts come from one valid file in which a fragment is swapped, so a test shows
 * just its difference. Three kinds of failure are told apart: text that is not JSON gives a
 * std::runtime_error, missing or unusable entries give a core exception with a combined message,
 * and whole numbers beyond 32 bits let the JSON library's own error through.
 */
#include <gtest/gtest.h>

#include <json/value.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/config.h"
#include "core/exception.h"

namespace core = orvix::libs::core;

namespace {

// A complete, valid configuration file; the secret values are checked to
// never appear in an error text.
std::string complete_file()
{
    // The tests find their fragments in this text character by character, spacing and line breaks
    // included, so a change of layout here can break them. The comment line, the extra "period"
    // and the "unknown" object are there to show that they do no harm.
    return R"({
        // comments are allowed
        "system": {"pidfile": "/run/kelvane.pid", "debug_port": "tcp://127.0.0.1:5601", "local_debug": true,
                   "max_storage_size": 100000},
        "data_types": {"positions": {"enable": true, "kafka_topic": "positions"},
                       "events": {"enable": false, "kafka_topic": "events"}},
        "zmq_message_bus": {"output_port": "tcp://127.0.0.1:5555"},
        "server": {"url": "http://127.0.0.1:8080/api", "timeout": 30},
        "db": {"host": "127.0.0.1", "user": "reader", "password": "db-secret-pw", "database": "rtls", "port": 3306},
        "monitoring": {"active": true, "period_s": 60, "period": -5},
        "redis": {"host": "127.0.0.1", "port": 6379, "password": "redis-secret-pw"},
        "kafka_broker": {"bootstrap.servers": "127.0.0.1:9092", "acks": "all"},
        "debug": {"modify_server_state": false},
        "unknown": {"ignored": [1, 2, 3]}
    })";
}

// The text with its first occurrence of a JSON fragment replaced.
std::string replaced(std::string _text, const std::string& _from, const std::string& _to)
{
    const auto at = _text.find(_from);
    // A fragment that no longer matches must stop the test; otherwise the unchanged, valid file
    // would be read in place of the edited one.
    if (at == std::string::npos) {
        throw std::logic_error("fragment not in the test file: " + _from);
    }
    return _text.replace(at, _from.size(), _to);
}

// Makes one change to the valid file; tests that need more pass the result on to replaced.
std::string edited(const std::string& _from, const std::string& _to)
{
    return replaced(complete_file(), _from, _to);
}

orvix::config read(const std::string& _text)
{
    std::istringstream stream(_text);
    return orvix::config(stream);
}

// The error text of a file that must be refused with a core exception.
std::string core_error(const std::string& _text)
{
    // Only core exceptions are caught, so a parse error or a range error of the JSON library
    // escapes and fails the calling test. The check of the source location ties the message to
    // config.cpp: the same text raised elsewhere would not pass.
    try {
        read(_text);
    } catch (const core::exception& e) {
        EXPECT_EQ(e.get_source_location().short_file(), "/src/app/config.cpp");
        return e.get_string_error();
    }
    ADD_FAILURE() << "accepted: " << _text;
    return std::string();
}

// Start of the combined message; the separate complaints follow it, joined by line breaks.
const std::string invalid = "Config file is invalid: ";

}  // namespace

TEST(config, complete_file)
{
    const auto c = read(complete_file());
    EXPECT_EQ(c.system.pidfile, "/run/kelvane.pid");
    EXPECT_EQ(c.system.debug_port, "tcp://127.0.0.1:5601");
    EXPECT_TRUE(c.system.local_debug);
    EXPECT_EQ(c.system.max_storage_size, 100000);
    EXPECT_TRUE(c.data_types.positions.enable);
    EXPECT_EQ(c.data_types.positions.kafka_topic, "positions");
    EXPECT_FALSE(c.data_types.events.enable);
    EXPECT_EQ(c.data_types.events.kafka_topic, "events");
    EXPECT_EQ(c.zmq_message_bus.output_port, "tcp://127.0.0.1:5555");
    EXPECT_EQ(c.server.url, "http://127.0.0.1:8080/api");
    EXPECT_EQ(c.server.timeout, 30);
    EXPECT_EQ(c.db.host, "127.0.0.1");
    EXPECT_EQ(c.db.user, "reader");
    EXPECT_EQ(c.db.password, "db-secret-pw");
    EXPECT_EQ(c.db.database, "rtls");
    // db.port is unsigned while redis.port is signed, which is why only the latter can hold the -1
    // accepted further down.
    EXPECT_EQ(c.db.port, 3306u);
    EXPECT_TRUE(c.monitoring.active);
    EXPECT_EQ(c.monitoring.period, 60);  // from period_s; the stray "period" is ignored
    EXPECT_EQ(c.redis.host, "127.0.0.1");
    EXPECT_EQ(c.redis.port, 6379);
    EXPECT_EQ(c.redis.password, "redis-secret-pw");
    // Compares the whole map, so an additional property would fail too. The dot in
    // "bootstrap.servers" belongs to the key and is not a path into nested objects.
    EXPECT_EQ(c.kafka_broker_properties,
              (std::map<std::string, std::string>{{"acks", "all"}, {"bootstrap.servers", "127.0.0.1:9092"}}));
    EXPECT_FALSE(c.modify_server_state);
}

TEST(config, accepted_limits)
{
    struct row
    {
        std::string from;
        std::string to;
        std::function<void(const orvix::config&)> check;
    };
    // Values at the edge of what is accepted. A port of 3306.0 counts as whole, and 2147483647 is
    // the largest number a signed 32-bit integer holds. redis.port has no sign check. A monitoring
    // period of 0 passes here because active is false; with active true the same 0 is refused in
    // broken_files_and_their_messages.
    const std::vector<row> rows = {
        {"\"port\": 3306", "\"port\": 0", [](const orvix::config& c) { EXPECT_EQ(c.db.port, 0u); }},
        {"\"port\": 3306", "\"port\": 3306.0", [](const orvix::config& c) { EXPECT_EQ(c.db.port, 3306u); }},
        {"\"port\": 3306", "\"port\": 2147483647",
         [](const orvix::config& c) { EXPECT_EQ(c.db.port, 2147483647u); }},
        {"\"port\": 6379", "\"port\": -1", [](const orvix::config& c) { EXPECT_EQ(c.redis.port, -1); }},
        {"\"timeout\": 30", "\"timeout\": 0", [](const orvix::config& c) { EXPECT_EQ(c.server.timeout, 0); }},
        {"\"max_storage_size\": 100000", "\"max_storage_size\": 0",
         [](const orvix::config& c) { EXPECT_EQ(c.system.max_storage_size, 0); }},
        {"\"active\": true, \"period_s\": 60", "\"active\": false, \"period_s\": 0",
         [](const orvix::config& c) {
             EXPECT_FALSE(c.monitoring.active);
             EXPECT_EQ(c.monitoring.period, 0);
         }},
        {"\"url\": \"http://127.0.0.1:8080/api\"", "\"url\": \"\"",
         [](const orvix::config& c) { EXPECT_EQ(c.server.url, ""); }},
        {"\"acks\": \"all\"", "\"acks\": \"all\", \"sasl.password\": \"\"",
         [](const orvix::config& c) { EXPECT_EQ(c.kafka_broker_properties.at("sasl.password"), ""); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.to);
        r.check(read(edited(r.from, r.to)));
    }
}

// An empty kafka_broker object is enough, whereas leaving the key out is an error. Without a debug
// object modify_server_state falls back to true.
TEST(config, minimal_file_defaults)
{
    // Every required key, an empty kafka_broker and no debug object.
    const auto c = read(edited(
        R"("kafka_broker": {"bootstrap.servers": "127.0.0.1:9092", "acks": "all"},
        "debug": {"modify_server_state": false},)",
        R"("kafka_broker": {},)"));
    EXPECT_TRUE(c.modify_server_state);
    EXPECT_TRUE(c.kafka_broker_properties.empty());
}

// A value of the wrong type raises no error here, unlike elsewhere in the file: the string
// "false", 0 and null all read as true. The first row replaces the fragment by itself and so
// checks the unedited file.
TEST(config, modify_server_state_is_true_unless_a_json_false)
{
    const std::string debug = R"("debug": {"modify_server_state": false})";
    const std::vector<std::pair<std::string, bool>> rows = {
        {R"("debug": {"modify_server_state": false})", false},
        {R"("debug": {"modify_server_state": true})", true},
        {R"("debug": {"modify_server_state": "false"})", true},
        {R"("debug": {"modify_server_state": 0})", true},
        {R"("debug": {"modify_server_state": null})", true},
        {R"("debug": {})", true},
        {R"("debug": "false")", true},
        {R"("debug": null)", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(read(edited(debug, r.first)).modify_server_state, r.second) << r.first;
    }
}

TEST(config, broken_files_and_their_messages)
{
    struct row
    {
        std::string from;
        std::string to;
        std::string message;
    };
    // A missing object and one of the wrong type give the same text, repeated for each key looked
    // up in it: "server" yields two lines, for url and timeout. An unusable field is named with
    // the type expected. In the row with keys z, a and m, both z and a are wrong but only a is
    // reported. The port -2147483648 still fits 32 bits and so reaches the sign check.
    const std::vector<row> rows = {
        {R"("server": {"url": "http://127.0.0.1:8080/api", "timeout": 30},)", "",
         invalid + "Can not find object <object>: server, path: server.url\n" +
             "Can not find object <object>: server, path: server.timeout"},
        {R"("server": {"url": "http://127.0.0.1:8080/api", "timeout": 30},)",
         R"("server": "http://127.0.0.1:8080/api",)",
         invalid + "Can not find object <object>: server, path: server.url\n" +
             "Can not find object <object>: server, path: server.timeout"},
        {R"("pidfile": "/run/kelvane.pid")", R"("pidfile": 1)", invalid + "Can not find field <string>: system.pidfile"},
        {R"("local_debug": true)", R"("local_debug": "true")", invalid + "Can not find field <bool>: system.local_debug"},
        {R"("max_storage_size": 100000)", R"("max_storage_size": 1.5)",
         invalid + "Can not find field <int>: system.max_storage_size"},
        {R"("timeout": 30)", R"("timeout": "30")", invalid + "Can not find field <int>: server.timeout"},
        {R"("positions": {"enable": true, "kafka_topic": "positions"},)", R"("positions": [],)",
         invalid + "Can not find object <object>: data_types.positions, path: data_types.positions.enable\n" +
             "Can not find object <object>: data_types.positions, path: data_types.positions.kafka_topic"},
        {R"("password": "db-secret-pw")", R"("password": null)", invalid + "Can not find field <string>: db.password"},
        // Checks made after the look-ups.
        {R"("port": 3306)", R"("port": -1)", invalid + "'db.port' must be a positive number"},
        {R"("port": 3306)", R"("port": -2147483648)", invalid + "'db.port' must be a positive number"},
        {R"("max_storage_size": 100000)", R"("max_storage_size": -1)",
         invalid + "'system.max_storage_size' must not be negative"},
        {R"("period_s": 60)", R"("period_s": 0)", invalid + "'monitoring.period_s' must be a positive number"},
        {R"("period_s": 60)", R"("period_s": -60)", invalid + "'monitoring.period_s' must be a positive number"},
        {R"("kafka_broker": {"bootstrap.servers": "127.0.0.1:9092", "acks": "all"},)", "",
         invalid + "kafka_broker should be an object"},
        {R"("kafka_broker": {"bootstrap.servers": "127.0.0.1:9092", "acks": "all"},)",
         R"("kafka_broker": ["bootstrap.servers"],)", invalid + "kafka_broker should be an object"},
        {R"("acks": "all")", R"("acks": 1)", invalid + "kafka_broker.acks should be a string"},
        {R"("kafka_broker": {"bootstrap.servers": "127.0.0.1:9092", "acks": "all"},)",
         R"("kafka_broker": {"z": 1, "a": true, "m": "ok"},)", invalid + "kafka_broker.a should be a string"},
        {R"("acks": "all")", R"("acks": null)", invalid + "kafka_broker.acks should be a string"},
        {R"("acks": "all")", R"("acks": {"x": "y"})", invalid + "kafka_broker.acks should be a string"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.to);
        EXPECT_EQ(core_error(edited(r.from, r.to)), r.message);
    }
}

// How long a record may take from its stamp to the connector: optional, 2 s
// when missing, 0 allowed; a value that is there but unusable is refused
// rather than silently replaced by the default.
TEST(config, max_record_delay_is_optional_whole_and_not_negative)
{
    const std::string size = R"("max_storage_size": 100000)";
    // Inserts the optional key right behind max_storage_size: with("350") yields
    // "max_storage_size": 100000, "max_record_delay_ms": 350.
    const auto with = [&size](const std::string& _value) {
        return edited(size, size + R"(, "max_record_delay_ms": )" + _value);
    };
    EXPECT_EQ(read(complete_file()).system.max_record_delay_ms, 2000);
    const std::vector<std::pair<std::string, int>> accepted = {{"0", 0}, {"350", 350}, {"5000.0", 5000}};
    for (const auto& r : accepted) {
        EXPECT_EQ(read(with(r.first)).system.max_record_delay_ms, r.second) << r.first;
    }
    // An explicit null is refused, while an absent key gives the default.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"-1", invalid + "'system.max_record_delay_ms' must not be negative"},
        {"\"2000\"", invalid + "Can not find field <int>: system.max_record_delay_ms"},
        {"1.5", invalid + "Can not find field <int>: system.max_record_delay_ms"},
        {"null", invalid + "Can not find field <int>: system.max_record_delay_ms"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(core_error(with(r.first)), r.second);
    }
}

// Look-up failures are gathered first, and the checks on values run only when there are none. A
// text with both kinds of mistake therefore reports just the look-ups.
TEST(config, failures_are_reported_together_in_reading_order)
{
    // The negative db.port is not reached while a look-up failed.
    std::string text = edited(R"("port": 3306)", R"("port": -1)");
    text = replaced(text, R"("host": "127.0.0.1", "port": 6379)", R"("port": 6379)");
    EXPECT_EQ(core_error(text), invalid + "Can not find field <string>: redis.host");

    // Missing kafka_broker is not reported while a look-up failed.
    text = edited(R"("kafka_broker": {"bootstrap.servers": "127.0.0.1:9092", "acks": "all"},)", "");
    text = replaced(text, R"("pidfile": "/run/kelvane.pid", )", "");
    text = replaced(text, R"("period_s": 60)", R"("period_s": true)");
    text = replaced(text, R"("password": "redis-secret-pw")", R"("password": 1)");
    EXPECT_EQ(core_error(text), invalid + "Can not find field <string>: system.pidfile\n" +
                                    "Can not find field <int>: monitoring.period_s\n" +
                                    "Can not find field <string>: redis.password");

    // An empty object: all 21 look-ups fail, one line each.
    const std::string all = core_error("{}");
    EXPECT_EQ(all.rfind(invalid + "Can not find object <object>: system, path: system.pidfile\n", 0), 0u);
    // The look-ups are 4 for system, 4 for data_types, 1 for zmq_message_bus, 2 for server, 5 for
    // db, 2 for monitoring and 3 for redis, 21 in all. Joined lines have one break fewer, hence 20
    // and no break at the end. A new required key raises both numbers.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 20);
    EXPECT_NE(all.back(), '\n');
}

// The edits leave both passwords in the text, so a message that quoted the surrounding input would
// be caught. They cover a failed look-up as well as failed checks on values.
TEST(config, errors_never_show_passwords)
{
    const std::vector<std::string> texts = {
        edited(R"("port": 3306)", R"("port": -1)"),
        edited(R"("acks": "all")", R"("acks": 1)"),
        edited(R"("url": "http://127.0.0.1:8080/api")", R"("url": 1)"),
        edited(R"("max_storage_size": 100000)", R"("max_storage_size": -1)"),
    };
    for (const auto& text : texts) {
        const std::string message = core_error(text);
        EXPECT_EQ(message.find("db-secret-pw"), std::string::npos) << message;
        EXPECT_EQ(message.find("redis-secret-pw"), std::string::npos) << message;
    }
}

TEST(config, not_json_is_a_parse_error)
{
    for (const std::string& text : {std::string(), std::string("{"), complete_file() + "x" /* trailing text ok */}) {
        try {
            read(text);
            // Reached only when the text was accepted, which is allowed for the one with trailing
            // characters and for no other.
            EXPECT_EQ(text, complete_file() + "x");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot parse json: ", 0), 0u) << e.what();
        }
    }

    // A stream that could not be opened must end in the same parse error as unfinished text.
    std::ifstream missing("/nonexistent/kelvane.json");
    try {
        orvix::config c(missing);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot parse json: ", 0), 0u) << e.what();
    }
}

// Numbers are converted through a signed 32-bit integer, so 3000000000 is too large for it. The
// missing pidfile is there to show that the range error leaves the constructor at once: a core
// exception would mean that the combined message was built, and fails the test.
TEST(config, whole_number_outside_32_bits_ends_with_the_json_error)
{
    // Even with a missing key, the range error wins and no combined message is built.
    const std::string text =
        replaced(edited(R"("timeout": 30)", R"("timeout": 3000000000)"), R"("pidfile": "/run/kelvane.pid", )", "");
    try {
        read(text);
        ADD_FAILURE();
    } catch (const core::exception& e) {
        ADD_FAILURE() << e.what();
    } catch (const Json::LogicError& e) {
        EXPECT_NE(std::string(e.what()).find("out of Int range"), std::string::npos) << e.what();
    }
    // 4294967295 would fit the unsigned db.port but not the signed conversion before it. 1e10 is a
    // whole number despite its notation, and -2147483649 lies one below the smallest 32-bit value.
    EXPECT_THROW(read(edited(R"("port": 3306)", R"("port": 4294967295)")), Json::LogicError);
    EXPECT_THROW(read(edited(R"("port": 6379)", R"("port": 1e10)")), Json::LogicError);
    EXPECT_THROW(read(edited(R"("max_storage_size": 100000)", R"("max_storage_size": -2147483649)")),
                 Json::LogicError);
}
