/*
 * Exercises data_builder_impl, which turns position and event messages from the bus, and rows from
 * the database, into record texts with a time, or refuses them with log lines. The fixture fills a
 * site context from a test server and passes builder calls through run(), which captures the log
 * and masks source line numbers. Bus messages are built in a single call and also in two, read
 * into a draft and then finished, and the results must agree. The plain reader is compared with
 * the value tree reading, and record texts with ones composed here by the JSON library. The
 * server's answers have to be set before the updater is constructed, because the tests use the
 * context right after that.
 */
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "records/bus_message_reader.h"
#include "context/context_updater.h"
#include "core/exception.h"
#include "core/json.h"
#include "core/timestamp.h"
#include "records/data_builder_impl.h"
#include "records/record_text_pool.h"
#include "support/site_context.h"
#include "test_peers.h"

namespace {

namespace core = orvix::libs::core;
using orvix::data_builder;
using core::timestamp;
using kelvane_test::site_object;

timestamp utc(const char* _text)
{
    return timestamp(boost::string_view(_text));
}

// The miss line's text, with its Cyrillic letter.
std::string miss_line(const std::string& _function, const std::string& _trackable, const std::string& _sublocation)
{
    return "orvix::data_builder_impl::" + _function + ": Neither tr\xD0\xB5rackable " + _trackable + " nor sublocation "
           + _sublocation + " was found in the context";
}

// A validation line as logged, with the builder's place in its source: the
// file of the position or of the event builder.
std::string check_line(const std::string& _validator, const std::string& _text)
{
    // The validator name decides the source file expected in the line: "$pos" and "position from
    // db" belong to the positions file, anything else, such as "#event" or "event from db", to the
    // events file. A new position validator has to be added here, or its lines are expected from
    // the wrong file.
    const bool position = _validator == "$pos" || _validator == "position from db";
    return std::string(position ? "data_builder_positions" : "data_builder_events") + ".cpp:N " + _validator + ": "
           + _text;
}

// The builder's log lines with its place in its source shown as the file's
// name and "N" for the line.
std::vector<std::string> normalized(std::vector<std::string> _lines)
{
    // The pattern is anchored at the start and needs the full path, so a line without such a
    // prefix, like the one miss_line() gives, passes through unchanged. The sources have to be
    // compiled under /src/records for the prefix to match. Being static, the expression is
    // compiled once for all calls.
    static const std::regex place("^/src/records/(data_builder_[a-z]+\\.cpp):[0-9]+ ");
    for (std::string& line : _lines) {
        // For example "/src/records/data_builder_events.cpp:120 #event: text" becomes
        // "data_builder_events.cpp:N #event: text", which is the form check_line() gives. Edits
        // that move code inside the builder therefore do not break the expected lines.
        line = std::regex_replace(line, place, "$1:N ");
    }
    return _lines;
}

// One bus message and what must come of it. When record is none, the message has to build nothing,
// and lines then tells a silent drop (empty) from a refusal that is logged.
struct zmq_case
{
    const char* name;
    std::string message;
    // The record's text and time; no text: nothing is built.
    boost::optional<std::string> record;
    // Null in the cases that build nothing. expect_cases() reads it only after it has checked that
    // a record was both built and expected, so the null never reaches utc().
    const char* ts;
    std::vector<std::string> lines;
};

// The site context of every case: trackable objects and sublocations loaded
// from a real site server by the connector's updater, and the builder over it.
class data_builder_test : public ::testing::Test
{
protected:
    // Order matters here: the server gets its answers first, then the updater is made, then the
    // builders. The fixture makes no further call on the updater, so a test that needs another
    // object in the context has to add it to the lists below.
    data_builder_test()
        : m_env("tcp://127.0.0.1:" + std::to_string(kelvane_test::closed_port))
    {
        // Each entry serves one outcome. "tk1" is complete and supplies its own uids;
        // "tk-no-company" and "tk-no-project" lack one uid and end up not stored; "tk-bad-uids" is
        // stored, but its uids make the builder refuse the record. "tk9" is used by the tests as
        // the unknown object and must stay out of this list.
        m_env.m_server.set_answer(
            kelvane_test::trackable_objects_path(), {200,
            kelvane_test::trackable_objects_list({
                site_object("tk1", R"("project_uid":"p-tk1","company_uid":"c-tk1")"),
                site_object("tk-no-company", R"("project_uid":"p-tk2")"),
                site_object("tk-no-project", R"("company_uid":"c-tk3")"),
                // Uids that no strict JSON consumer takes: a raw byte that is
                // not UTF-8 and an escaped lone surrogate.
                site_object("tk-bad-uids", "\"project_uid\":\"p-\\udc00\",\"company_uid\":\"c-\xFF\""),
            })});
        // Sublocations supply the uids when the trackable object is unknown. The two incomplete
        // ones make such a position vanish without a log line, while "sl9", which must stay out of
        // the list, leads to the miss line instead.
        m_env.m_server.set_answer(kelvane_test::sublocations_path(), {200,
                                  kelvane_test::sublocations_list({
                                      site_object("sl1", R"("project_uid":"p-sl1","company_uid":"c-sl1")"),
                                      site_object("sl-no-company", R"("project_uid":"p-sl2")"),
                                      site_object("sl-no-project", R"("company_uid":"c-sl3")"),
                                  })});
        m_updater = std::make_unique<orvix::context_updater>(m_env.m_context, *m_env.m_http_client, *m_env.m_bus,
                                                             *m_env.m_loop, m_env.m_logger);
        m_builder = std::make_unique<orvix::data_builder_impl>(m_env.m_context, m_env.m_logger);
        // Built over the same context and logger as the main builder, so what it logs while
        // reading lands in the same captured lines, and the two-step result can be compared with
        // the one-step result line by line.
        m_reading_builder = std::make_unique<orvix::data_builder_impl>(m_env.m_context, m_env.m_logger);
    }

    // The two steps as the connector takes them: read by a builder of its own
    // (on the bus thread, there), finished by the main one. One draft serves
    // every message, as on the bus thread.
    boost::optional<orvix::event> pos_in_two_steps(boost::string_view _message)
    {
        // A false result means the message ended in the reading step: it was refused or is of no
        // interest. The draft must not be finished then, because it may hold only part of this
        // message or something of an earlier one.
        if (!m_reading_builder->process_pos_from_zmq(_message, m_draft)) {
            return boost::none;
        }
        return m_builder->finish_pos_from_zmq(m_draft);
    }
    // Shares m_draft with the position path. A test that sends both kinds, or a refused message
    // followed by a good one, therefore also shows that nothing left in the draft leaks into the
    // next record.
    boost::optional<orvix::event> event_in_two_steps(boost::string_view _message)
    {
        if (!m_reading_builder->process_event_from_zmq(_message, m_draft)) {
            return boost::none;
        }
        return m_builder->finish_event_from_zmq(m_draft);
    }

    using bus_build = std::function<boost::optional<orvix::event>(const std::string&)>;

    // Each case built in one step and in the connector's two: both give the
    // case's record, time and log lines.
    void expect_cases(const std::vector<zmq_case>& _cases, const bus_build& _one_step, const bus_build& _two_steps)
    {
        for (const zmq_case& each : _cases) {
            SCOPED_TRACE(each.name);
            // The one-step build runs first, then the two-step build of the same message, against
            // the same expectations. A difference between the paths shows up as a failure under
            // only one of the two trace texts.
            for (const bool two_steps : {false, true}) {
                SCOPED_TRACE(two_steps ? "in two steps" : "in one step");
                std::vector<std::string> lines;
                const auto built = run([&] { return (two_steps ? _two_steps : _one_step)(each.message); }, lines);
                EXPECT_EQ(lines, each.lines);
                // A fatal check, since the code below dereferences both sides. It returns from
                // this helper only, so the remaining cases of the table are skipped while the
                // calling test goes on.
                ASSERT_EQ(static_cast<bool>(built), static_cast<bool>(each.record));
                if (built) {
                    EXPECT_EQ(built->value, *each.record);
                    EXPECT_EQ(built->timestamp, utc(each.ts));
                }
            }
        }
    }

    // Runs the builder operation; gives what it built and the lines it logged.
    template <typename F>
    boost::optional<orvix::event> run(F&& _operation, std::vector<std::string>& _lines)
    {
        // The result is carried out through a captured variable because log_lines_of() hands back
        // the lines, not what the operation returned. If the operation throws, neither the result
        // nor _lines is assigned here, which is why callers that expect a throw and still want the
        // lines catch it inside the operation.
        boost::optional<orvix::event> built;
        // Replaces the whole of _lines, so one vector can serve several runs in a row and an
        // emptiness check after a run speaks of that run alone.
        _lines = normalized(m_env.log_lines_of([&] { built = _operation(); }));
        return built;
    }

    // Declared first so that it is constructed before, and destroyed after, the updater and the
    // builders, which are made from its context, client, bus, loop and logger. Moving it below
    // them would break both orders.
    kelvane_test::site_context_environment m_env;
    std::unique_ptr<orvix::context_updater> m_updater;
    std::unique_ptr<orvix::data_builder_impl> m_builder;
    std::unique_ptr<orvix::data_builder_impl> m_reading_builder;
    // Reused for each two-step message of a test, for positions and events alike, and not reset
    // between them by the fixture.
    orvix::record_draft m_draft;
};

// Fixes the exact record text, time and log lines for bus positions. Checks run in two stages: the
// root members first, then the time together with the members of "data". Within a stage each
// failed check logs its own line, but a failure in the first stage keeps the second from running.
TEST_F(data_builder_test, bus_positions_give_their_records_and_lines)
{
    // Cut off after the comma, so that parsing fails. The expected line takes its error text from
    // core::json::try_parse() on the same input, which leaves the parser's own wording out of this
    // test.
    const std::string bad_json = R"({"tk_uid":"tk1",)";
    // Keys in the expected texts are in alphabetical order, and optional members are written as
    // null rather than left out. Required numbers are strict about value, not notation: 12.0
    // passes as 12, while 1.5 and 2147483648, one above the int maximum, are refused. An optional
    // member that does not fit, such as "er":-1 or "fom":"42", turns into null without a line. In
    // the case with "ts":"bad" no time line is expected, because the root check already failed on
    // "tk_uid" and "data".
    const std::vector<zmq_case> cases = {
        {"every member, trackable object found (its uids win over the sublocation's)",
         R"({"tk_uid":"tk1","ts":"2024-05-01T12:34:56.789Z","extra":1,"data":{"x":1,"y":-2,"z":3,"sl_uid":"sl1","mac":"aa:bb",)"
         R"("type":"uwb","er":7,"slvr_mode":"2d","inactive":false,"fom":42,"other":"x"}})",
         std::string(R"({"area_uid":"sl1","company_uid":"c-tk1","er":7,"fom":42,"inactive":false,"mac":"aa:bb",)"
                     R"("project_uid":"p-tk1","slvr_mode":"2d","tk_uid":"tk1","ts":"2024-05-01T12:34:56.789Z",)"
                     R"("type":"uwb","x":1,"y":-2,"z":3})"),
         "2024-05-01T12:34:56.789Z",
         {}},
        {"trackable object unknown: the sublocation's uids; absent optionals are null",
         R"({"tk_uid":"tk9","ts":"2024-05-01 12:34:56.5","data":{"x":0,"y":0,"z":0,"sl_uid":"sl1","mac":"m"}})",
         std::string(R"({"area_uid":"sl1","company_uid":"c-sl1","er":null,"fom":null,"inactive":null,"mac":"m",)"
                     R"("project_uid":"p-sl1","slvr_mode":null,"tk_uid":"tk9","ts":"2024-05-01T12:34:56.500Z",)"
                     R"("type":null,"x":0,"y":0,"z":0})"),
         "2024-05-01T12:34:56.500Z",
         {}},
        {"optional members of another type count as absent; 12.0 is the integer 12",
         R"({"tk_uid":"tk1","ts":"2024-05-01T00:00:00.000Z","data":{"x":12.0,"y":2147483647,"z":-2147483648,)"
         R"("sl_uid":"sl1","mac":"m","type":5,"er":-1,"slvr_mode":null,"inactive":"yes","fom":"42"}})",
         std::string(R"({"area_uid":"sl1","company_uid":"c-tk1","er":null,"fom":null,"inactive":null,"mac":"m",)"
                     R"("project_uid":"p-tk1","slvr_mode":null,"tk_uid":"tk1","ts":"2024-05-01T00:00:00.000Z",)"
                     R"("type":null,"x":12,"y":2147483647,"z":-2147483648})"),
         "2024-05-01T00:00:00.000Z",
         {}},
        {"strings keep UTF-8 and escape quote, backslash and control characters",
         "{\"tk_uid\":\"tk1\",\"ts\":\"2024-05-01T00:00:00.000Z\",\"data\":{\"x\":1,\"y\":2,\"z\":3,\"sl_uid\":\"sl1\","
         "\"mac\":\"q\\\"b\\\\n\\n\\u001f\\u0001\\u00e9\xE2\x82\xAC\"}}",
         std::string("{\"area_uid\":\"sl1\",\"company_uid\":\"c-tk1\",\"er\":null,\"fom\":null,\"inactive\":null,"
                     "\"mac\":\"q\\\"b\\\\n\\n\\u001F\\u0001\xC3\xA9\xE2\x82\xAC\",\"project_uid\":\"p-tk1\","
                     "\"slvr_mode\":null,\"tk_uid\":\"tk1\",\"ts\":\"2024-05-01T00:00:00.000Z\",\"type\":null,"
                     "\"x\":1,\"y\":2,\"z\":3}"),
         "2024-05-01T00:00:00.000Z",
         {}},
        {"sublocation without a company: dropped without a line",
         R"({"tk_uid":"tk9","ts":"2024-05-01T00:00:00.000Z","data":{"x":1,"y":2,"z":3,"sl_uid":"sl-no-company","mac":"m"}})",
         boost::none, nullptr, {}},
        {"sublocation without a project: dropped without a line",
         R"({"tk_uid":"tk9","ts":"2024-05-01T00:00:00.000Z","data":{"x":1,"y":2,"z":3,"sl_uid":"sl-no-project","mac":"m"}})",
         boost::none, nullptr, {}},
        {"neither in the context: one debug line",
         R"({"tk_uid":"tk9","ts":"2024-05-01T00:00:00.000Z","data":{"x":1,"y":2,"z":3,"sl_uid":"sl9","mac":"m"}})",
         boost::none, nullptr, {miss_line("get_project_uid_from_context", "tk9", "sl9")}},
        {"not JSON", bad_json, boost::none, nullptr,
         {check_line("$pos", "Can not parse json: " + bad_json + ", error: " + core::json::try_parse(bad_json).error)}},
        {"missing tk_uid and data: two lines, the second stage not reached",
         R"({"ts":"bad"})", boost::none, nullptr,
         {check_line("$pos", "could not find 'tk_uid' in object '.'"),
          check_line("$pos", "could not find 'data' in object '.'")}},
        {"JSON null: every member missing", "null", boost::none, nullptr,
         {check_line("$pos", "could not find 'tk_uid' in object '.'"),
          check_line("$pos", "could not find 'ts' in object '.'"),
          check_line("$pos", "could not find 'data' in object '.'")}},
        {"wrong types at the root",
         R"({"tk_uid":5,"ts":"2024-05-01T00:00:00.000Z","data":[1]})", boost::none, nullptr,
         {check_line("$pos", "'tk_uid' in '.' is not a string"),
          check_line("$pos", "'data' in '.' is not an object")}},
        {"every failed check of the second stage has its line",
         R"({"tk_uid":"tk1","ts":"yesterday","data":{"x":2147483648,"z":1.5,"sl_uid":7,"mac":"m"}})", boost::none,
         nullptr,
         {check_line("$pos", "Can not parse ts"), check_line("$pos", "'x' in '.data' is not an int"),
          check_line("$pos", "could not find 'y' in object '.data'"),
          check_line("$pos", "'z' in '.data' is not an int"),
          check_line("$pos", "'sl_uid' in '.data' is not a string")}},
        // Times outside 1970 to 9999, or whose seconds overflow, are invalid,
        // not written as malformed record text.
        {"a time before 1970", R"({"tk_uid":"tk1","ts":"1969-12-31T23:59:59.500Z","data":{"x":1,"y":2,"z":3,"sl_uid":"sl1","mac":"m"}})",
         boost::none, nullptr, {check_line("$pos", "Can not parse ts")}},
        {"a three-digit year", R"({"tk_uid":"tk1","ts":"0999-01-01T00:00:00.000Z","data":{"x":1,"y":2,"z":3,"sl_uid":"sl1","mac":"m"}})",
         boost::none, nullptr, {check_line("$pos", "Can not parse ts")}},
        {"a five-digit year", R"({"tk_uid":"tk1","ts":"10000-01-01T00:00:00.000Z","data":{"x":1,"y":2,"z":3,"sl_uid":"sl1","mac":"m"}})",
         boost::none, nullptr, {check_line("$pos", "Can not parse ts")}},
        {"seconds past the int range", R"({"tk_uid":"tk1","ts":"1970-01-01 00:00:3e9","data":{"x":1,"y":2,"z":3,"sl_uid":"sl1","mac":"m"}})",
         boost::none, nullptr, {check_line("$pos", "Can not parse ts")}},
    };
    // The same table goes through both paths: the lambdas adapt the member calls to one signature,
    // the first leaving the reading mode at its default and the second going through the shared
    // draft.
    expect_cases(
        cases, [&](const std::string& _message) { return m_builder->process_pos_from_zmq(_message); },
        [&](const std::string& _message) { return pos_in_two_steps(_message); });
}

// What one reading of a message gave: the record, the lines, or a throw.
struct reading_outcome
{
    // Stays empty both when the builder refused the message and when it threw, so it has to be
    // read together with threw.
    boost::optional<orvix::event> built;
    std::vector<std::string> lines;
    // Keeps a throw apart from a quiet refusal. Without it, a reader that dropped "[1,2]" silently
    // would look equal to one that throws on it.
    bool threw = false;
};

// The plain reader takes the common form of a message (and nothing else):
// both ways of reading then give the same record, time and log lines.
TEST_F(data_builder_test, the_plain_reader_gives_what_the_value_tree_gives)
{
    using reading = orvix::data_builder_impl::reading;
    const auto outcome_of = [this](const std::function<boost::optional<orvix::event>()>& _build) {
        reading_outcome outcome;
        outcome.built = run(
            [&]() -> boost::optional<orvix::event> {
                // The exception is caught inside the operation passed to run(), not around it. The
                // log capture then ends normally, and lines logged before the throw are kept and
                // compared too.
                try {
                    return _build();
                } catch (const std::exception&) {
                    outcome.threw = true;
                    return boost::none;
                }
            },
            outcome.lines);
        return outcome;
    };
    const auto expect_same = [](const reading_outcome& _plain, const reading_outcome& _tree) {
        EXPECT_EQ(_plain.threw, _tree.threw);
        EXPECT_EQ(_plain.lines, _tree.lines);
        // Inside a lambda, a failing fatal check leaves the lambda only. It guards the
        // dereferences below, and the loop over the messages carries on.
        ASSERT_EQ(static_cast<bool>(_plain.built), static_cast<bool>(_tree.built));
        if (_plain.built) {
            EXPECT_EQ(_plain.built->value, _tree.built->value);
            EXPECT_EQ(_plain.built->timestamp, _tree.built->timestamp);
        }
    };

    const std::string ts = R"("ts":"2024-05-01T12:34:56.789Z")";
    const std::string xyz = R"("x":1520,"y":-340,"z":120)";
    // Puts the root members before "data", joined by a comma. Appending to _root or _data is how
    // the tables add unknown, repeated or malformed members to an otherwise good message.
    const auto position = [&](const std::string& _root, const std::string& _data) {
        return "{" + _root + (_root.empty() ? "" : ",") + "\"data\":{" + _data + "}}";
    };
    const std::string tk1 = R"("tk_uid":"tk1",)" + ts;
    const std::string common = xyz + R"(,"sl_uid":"sl1","mac":"aa:bb")";
    struct read_case
    {
        std::string message;
        // Taken by the plain reader; else read by the value tree alone.
        bool plain;
    };
    // Accepting a message is about its shape, not about a record coming out: an unreadable "ts",
    // unknown uids and bytes that are not UTF-8 are all taken, and the later checks deal with
    // them. A required member that is missing, repeated or of another type goes to the value tree.
    // Limits differ by member: "fom":4294967296 is taken, since an optional number out of range is
    // just null, but "x":2147483648 is not. "er":7.0 is left over too, because the tree counts it
    // as the integer 7 and the record must say so.
    const std::vector<read_case> positions = {
        // Taken.
        {position(tk1, common + R"(,"type":"uwb","er":12,"slvr_mode":"2d","inactive":false,"fom":87)"), true},
        {position(R"("tk_uid":"tk9",)" + ts, common), true},
        {position(R"("tk_uid":"tk9",)" + ts, xyz + R"(,"sl_uid":"sl9","mac":"m")"), true},
        {position(R"("tk_uid":"tk9",)" + ts, xyz + R"(,"sl_uid":"sl-no-company","mac":"m")"), true},
        {"\r\n\t { \"data\" : { \"mac\" : \"\" , \"sl_uid\"\t:\"sl1\" ,\n\"z\":0,\"y\":-0,\"x\":2147483647 } ,"
         " \"ts\" : \"2024-05-01 12:34:56.5\", \"tk_uid\" : \"tk1\" } \n ",
         true},
        {position(R"("skip":{"a":[1,-2.5,{"b":[]},null,true,false,"s"],"c":{}},)" + tk1 + R"(,"n":-0.125)",
                  common + R"(,"deep":[[[{"x":"no"}]]],"sl":[],"f":12345678901234567.5,"type":null,"er":null)"),
         true},
        {position(tk1, R"("x":-2147483648,"y":0,"z":-1,"sl_uid":"sl1","mac":"m","type":5,"er":-1,)"
                       R"("slvr_mode":{"a":1},"inactive":"yes","fom":4294967296)"),
         true},
        {position(tk1, common + R"(,"type":[1],"er":0,"slvr_mode":true,"inactive":true,"fom":4294967295)"), true},
        {position(tk1, common + R"(,"er":"7","fom":false,"inactive":0,"type":-0.5)"), true},
        {position("\"tk_uid\":\"tk-\xFF\"," + ts, xyz + ",\"sl_uid\":\"sl1\",\"mac\":\"\xC0\xAF\",\"type\":\"\xED\xA0\x80\""),
         true},
        {position("\"tk_uid\":\"tk2-\xC3\xA9\xE2\x82\xAC\"," + ts, common + ",\"slvr_mode\":\"\xF0\x9F\x9A\x9C\""), true},
        {position(R"("tk_uid":"tk-bad-uids",)" + ts, common), true},
        {position(R"("tk_uid":"tk1","ts":"yesterday")", common), true},
        {position(R"("tk_uid":"tk1","ts":"1969-12-31T23:59:59.999Z")", common), true},
        {position(R"("tk_uid":"tk1","ts":"2024-02-30T00:00:00.000Z")", common), true},
        // Left to the value tree.
        {position(tk1, xyz + R"(,"sl_uid":"sl1","mac":"a\"b\\c\u00e9")"), false},
        {position(tk1 + R"(,"other":"a\nb")", common), false},
        {position(R"("tk\u005fuid":"tk9","tk_uid":"tk1",)" + ts, common), false},
        {position(tk1, R"("x":12.0,"y":1,"z":1,"sl_uid":"sl1","mac":"m")"), false},
        {position(tk1, R"("x":1e2,"y":1,"z":1,"sl_uid":"sl1","mac":"m")"), false},
        {position(tk1, R"("x":2147483648,"y":1,"z":1,"sl_uid":"sl1","mac":"m")"), false},
        {position(tk1, R"("x":007,"y":1,"z":1,"sl_uid":"sl1","mac":"m")"), false},
        {position(tk1, common + R"(,"er":7.0,"fom":1)"), false},
        {position(tk1, common + R"(,"big":1234567890123456789)"), false},
        {position(tk1, common + R"(,"small":1e-999)"), false},
        {position(tk1, common + R"(,"long":0.000000000000000000000000000000000000001)"), false},
        {position(tk1 + R"(,"tk_uid":"tk9")", common), false},
        {position(tk1, common + R"(,"mac":"other")"), false},
        {position(tk1, common) + R"(,"data":{"x":1})", false},
        {position(tk1, common + ","), false},
        {position(tk1, common) + " // a comment", false},
        {"/* a comment */" + position(tk1, common), false},
        {"\xEF\xBB\xBF" + position(tk1, common), false},
        {position(tk1, common) + "x", false},
        {position(tk1, common) + "{}", false},
        {position(tk1, common + ",\"raw\":\"tab\there\""), false},
        {position(tk1, common + ",\"deep\":" + std::string(40, '[') + std::string(40, ']')), false},
        {position(tk1, R"("x":1,"y":2,"sl_uid":"sl1","mac":"m")"), false},
        {position(tk1, R"("x":1,"y":2,"z":3,"sl_uid":7,"mac":"m")"), false},
        {position(tk1, R"("x":null,"y":2,"z":3,"sl_uid":"sl1","mac":"m")"), false},
        {position(R"("tk_uid":5,)" + ts, common), false},
        {position(R"("ts":"2024-05-01T12:34:56.789Z")", common), false},
        {R"({"tk_uid":"tk1","ts":"2024-05-01T12:34:56.789Z","data":[1]})", false},
        {position(tk1, common).substr(0, 40), false},
        {"", false},
        {"null", false},
        {"[1,2]", false},
    };
    for (const read_case& each : positions) {
        SCOPED_TRACE(each.message);
        // Asks the reader directly which way the message goes. Without this check the comparison
        // below could pass with the plain reader refusing everything, since both outcomes would
        // then come from the value tree.
        EXPECT_EQ(static_cast<bool>(orvix::read_bus_position(each.message)), each.plain);
        const auto plain = outcome_of([&] { return m_builder->process_pos_from_zmq(each.message); });
        // tree_only keeps the plain reader out of this call, which makes the outcome an
        // independent reference for the default reading.
        const auto tree = outcome_of([&] { return m_builder->process_pos_from_zmq(each.message, reading::tree_only); });
        expect_same(plain, tree);
        // The third way uses the shared draft, so each message is also read right after the
        // previous one's leftovers, including those of messages that failed.
        expect_same(plain, outcome_of([&] { return pos_in_two_steps(each.message); }));
    }

    const std::string event_members = R"("obj_uid":"o1","obj_name":"Kran Nord","mac_address":"aa:bb",)"
                                      R"("project_uid":"p1","ts":"2024-05-01T12:00:00.250Z",)"
                                      R"("created_at":"2024-05-01T12:00:03.000Z")";
    const std::string event_root = R"("type":"pws",)" + event_members;
    // Sits on the edges of the unsigned range, with 0 for the distance and 4294967295 for the
    // duration. The case with 4294967296 further down is the first value beyond it and has to go
    // to the value tree.
    const std::string contact = R"("contact_uid":"c1","contact_name":"Stapler 7","contact_mac":"cc:dd",)"
                                R"("minimal_distance":0,"severity_level":2,"duration":4294967295)";
    const auto event = [](const std::string& _root, const std::string& _data) {
        return "{" + _root + ",\"data\":{" + _data + "}}";
    };
    // For a type other than "pws" the builder needs nothing else, so
    // {"type":"PWS","obj_uid":5,"data":[]} is taken in spite of its wrong members. A "pws" message
    // is taken only when its members are all there with fitting types; the contents of its times
    // do not matter at this point, as the case with "ts":"x" shows.
    const std::vector<read_case> events = {
        // Taken: a complete warning, or any other type whatever the rest.
        {event(event_root, contact), true},
        {event(event_root + R"(,"extra":[{"a":1.5}])", contact + R"(,"more":null)"), true},
        {event("\"type\":\"pws\",\"obj_uid\":\"o1\",\"obj_name\":\"\xFF\",\"mac_address\":\"m\",\"project_uid\":\"p\","
               "\"ts\":\"2024-05-01T12:00:00.250Z\",\"created_at\":\"2024-05-01T12:00:03.000Z\"",
               "\"contact_uid\":\"c1\",\"contact_name\":\"\xC0\xAF\",\"contact_mac\":\"cc\",\"minimal_distance\":1,"
               "\"severity_level\":1,\"duration\":1"),
         true},
        {event(R"("type":"pws","obj_uid":"o1","obj_name":"n","mac_address":"m","project_uid":"p","ts":"x",)"
               R"("created_at":"")",
               contact),
         true},
        {R"({"type":"alarm"})", true},
        {R"({"type":"PWS","obj_uid":5,"data":[]})", true},
        {R"({"type":"","data":{"duration":-1}})", true},
        // Left to the value tree: a warning with members missing or of
        // another type, and what the reader does not take at all.
        {event(event_root, R"("contact_uid":"c1","contact_name":"n","contact_mac":"cc","minimal_distance":-1,)"
                           R"("severity_level":2.0,"duration":1)"), false},
        {event(event_root, R"("contact_uid":"c1","contact_name":"n","contact_mac":"cc","minimal_distance":1,)"
                           R"("severity_level":2,"duration":4294967296)"), false},
        {event(event_root, R"("contact_uid":"c1","contact_name":"n","minimal_distance":1,"severity_level":2,)"
                           R"("duration":1)"),
         false},
        {R"({"type":"pws","obj_uid":"o1","obj_name":3,"data":{}})", false},
        {"{" + event_root + ",\"data\":7}", false},
        {"{" + event_root + "}", false},
        {event(R"("type":"p\u0077s",)" + event_members, contact), false},
        {event(event_root + R"(,"type":"alarm")", contact), false},
        {R"({"type":1})", false},
        {R"({"obj_uid":"o1"})", false},
        {R"("pws")", false},
        {R"({"type":"alarm"} trailing)", false},
    };
    for (const read_case& each : events) {
        SCOPED_TRACE(each.message);
        const auto read = orvix::read_bus_event(each.message);
        // The reader can return a value for a "pws" message that is not complete, and such a
        // message counts as left to the value tree. For "alarm" the first half of the bracket is
        // enough; for "pws" with an empty "data" the whole expression must be false, whether
        // nothing was returned or complete is false.
        EXPECT_EQ(read && (read->type != "pws" || read->complete), each.plain);
        const auto plain = outcome_of([&] { return m_builder->process_event_from_zmq(each.message); });
        const auto tree =
            outcome_of([&] { return m_builder->process_event_from_zmq(each.message, reading::tree_only); });
        expect_same(plain, tree);
        expect_same(plain, outcome_of([&] { return event_in_two_steps(each.message); }));
    }
}

// Covers what happens when the context or the message root is not as a position needs it: objects
// with a missing uid fall back to the sublocation, and a root of the wrong kind raises an
// exception rather than a log line.
TEST_F(data_builder_test, a_position_the_context_cannot_answer_for_throws)
{
    const std::string position =
        R"({"tk_uid":"%1%","ts":"2024-05-01T00:00:00.000Z","data":{"x":1,"y":2,"z":3,"sl_uid":"sl1","mac":"m"}})";
    // A listed trackable object without its company (or project) uid is not
    // stored at all: its positions take the sublocation's uids instead of
    // throwing.
    for (const char* uid : {"tk-no-company", "tk-no-project"}) {
        // Shows the cause before the effect: the object is absent from the context although the
        // server listed it. The builder then treats "tk-no-company" just like the unknown "tk9".
        EXPECT_FALSE(m_env.m_context.get_trackable_objects().try_get(uid)) << uid;
        const auto built = m_builder->process_pos_from_zmq((boost::format(position) % uid).str());
        ASSERT_TRUE(built) << uid;
        // Both uids must come from "sl1", including the one the listed object did have. For
        // "tk-no-project" that means "c-sl1" and not its own "c-tk3".
        EXPECT_NE(built->value.find(R"("company_uid":"c-sl1")"), std::string::npos) << built->value;
        EXPECT_NE(built->value.find(R"("project_uid":"p-sl1")"), std::string::npos) << built->value;
    }
    // JSON that is neither an object nor null.
    EXPECT_THROW(m_builder->process_pos_from_zmq("[1,2]"), Json::LogicError);
    // The text is valid JSON, so there is no parse error to log. The throw comes from asking a
    // value that is a string for a member, which the JSON library answers with LogicError; a null
    // root instead yields the lines about missing members.
    EXPECT_THROW(m_builder->process_event_from_zmq("\"pws\""), Json::LogicError);
    // The two-step path has to let the same exception out, so code that calls the steps separately
    // must expect it just as callers of the single call do.
    EXPECT_THROW(pos_in_two_steps("[1,2]"), Json::LogicError);
    EXPECT_THROW(event_in_two_steps("\"pws\""), Json::LogicError);
}

TEST_F(data_builder_test, bus_events_give_their_records_and_lines)
{
    // Valid contact data for the one case that builds a record, with the duration at 4294967295,
    // the largest 32-bit unsigned value, to show that it is written without a sign or loss.
    const std::string good_data =
        R"("data":{"contact_uid":"c1","contact_name":"Contact","contact_mac":"cc:dd","minimal_distance":150,)"
        R"("severity_level":2,"duration":4294967295})";
    // The type is checked before anything else, so another type needs no further members and
    // leaves no line. For "pws" the stages are the same as for positions: in the case with an
    // empty "data" only root lines are expected, because the contact members are not looked at
    // once the root failed. Where the root passes, unreadable times and bad contact members are
    // reported together, and the valid "severity_level":2 adds no line.
    const std::vector<zmq_case> cases = {
        {"a pws event: ts written, ordered by created_at",
         R"({"type":"pws","obj_uid":"o1","obj_name":"Gabelstapler Müller","mac_address":"aa:bb","project_uid":"p1",)"
         R"("ts":"2024-05-01T12:00:00.250Z","created_at":"2024-05-01T12:00:03.000Z","extra":[],)" + good_data + "}",
         std::string(R"({"contact_mac":"cc:dd","contact_name":"Contact","contact_uid":"c1","duration":4294967295,)"
                     R"("event_type":"pws","mac_address":"aa:bb","minimal_distance":150,)"
                     R"("object_name":"Gabelstapler Müller","object_uid":"o1","project_uid":"p1","severity_level":2,)"
                     R"("ts":"2024-05-01T12:00:00.250Z"})"),
         "2024-05-01T12:00:03.000Z",
         {}},
        {"another type: dropped without a line", R"({"type":"alarm"})", boost::none, nullptr, {}},
        {"type differing in case only: dropped without a line", R"({"type":"PWS"})", boost::none, nullptr, {}},
        {"no type", R"({"obj_uid":"o1"})", boost::none, nullptr,
         {check_line("#event", "could not find 'type' in object '.'")}},
        {"a type that is not a string", R"({"type":1})", boost::none, nullptr,
         {check_line("#event", "'type' in '.' is not a string")}},
        {"root members missing or wrong", R"({"type":"pws","obj_uid":"o1","obj_name":3,"data":{}})", boost::none,
         nullptr,
         {check_line("#event", "'obj_name' in '.' is not a string"),
          check_line("#event", "could not find 'mac_address' in object '.'"),
          check_line("#event", "could not find 'project_uid' in object '.'"),
          check_line("#event", "could not find 'ts' in object '.'"),
          check_line("#event", "could not find 'created_at' in object '.'")}},
        {"times that cannot be read and bad contact data",
         R"({"type":"pws","obj_uid":"o1","obj_name":"n","mac_address":"m","project_uid":"p","ts":"x",)"
         R"("created_at":"","data":{"contact_uid":"c","contact_name":"n","minimal_distance":-1,"severity_level":2,)"
         R"("duration":1.5}})",
         boost::none, nullptr,
         {check_line("#event", "Can not parse ts"), check_line("#event", "Can not parse created_at"),
          check_line("#event", "could not find 'contact_mac' in object '.data'"),
          check_line("#event", "'minimal_distance' in '.data' is not an uint"),
          check_line("#event", "'duration' in '.data' is not an uint")}},
    };
    expect_cases(
        cases, [&](const std::string& _message) { return m_builder->process_event_from_zmq(_message); },
        [&](const std::string& _message) { return event_in_two_steps(_message); });
}

// A database row brings its own project uid, so the context is asked only for the company. With
// "tk1" the record pairs "p-row" with "c-tk1", where a bus position would have had "p-tk1".
TEST_F(data_builder_test, database_positions_take_the_project_from_the_row)
{
    data_builder::db_pos full;
    full.trackable_uid = "tk1";
    full.x = -1;
    full.y = 2;
    full.z = 2147483647;
    full.ts = utc("2024-03-01T10:00:00.250Z");
    full.area_uid = "sl1";
    full.type = std::string("uwb");
    full.mac = "aa:bb";
    full.project_uid = "p-row";
    full.slvr_mode = std::string("3d");
    full.inactive = true;
    full.fom = 4294967295u;

    // Leaves the optional columns and the coordinates unset. The record then shows null for the
    // former and 0 for the latter, and the company comes from "sl1" because "tk9" is not in the
    // context.
    data_builder::db_pos bare;
    bare.trackable_uid = "tk9";
    bare.ts = utc("2024-03-01T10:00:01.000Z");
    bare.area_uid = "sl1";
    bare.mac = "m";
    bare.project_uid = "p-row";

    // Differs from bare only in the sublocation, so neither uid is found any more. The miss line
    // names get_company_uid_from_context here, unlike the bus path, which reports
    // get_project_uid_from_context.
    data_builder::db_pos unknown = bare;
    unknown.area_uid = "sl9";

    std::vector<std::string> lines;
    auto built = run([&] { return m_builder->process_pos_from_db(full); }, lines);
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->value, R"({"area_uid":"sl1","company_uid":"c-tk1","er":null,"fom":4294967295,"inactive":true,)"
                            R"("mac":"aa:bb","project_uid":"p-row","slvr_mode":"3d","tk_uid":"tk1",)"
                            R"("ts":"2024-03-01T10:00:00.250Z","type":"uwb","x":-1,"y":2,"z":2147483647})");
    // The time beside a position record is the row's ts, the same moment as in the text; positions
    // have no separate creation time as events do.
    EXPECT_EQ(built->timestamp, full.ts);

    built = run([&] { return m_builder->process_pos_from_db(bare); }, lines);
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->value, R"({"area_uid":"sl1","company_uid":"c-sl1","er":null,"fom":null,"inactive":null,)"
                            R"("mac":"m","project_uid":"p-row","slvr_mode":null,"tk_uid":"tk9",)"
                            R"("ts":"2024-03-01T10:00:01.000Z","type":null,"x":0,"y":0,"z":0})");

    built = run([&] { return m_builder->process_pos_from_db(unknown); }, lines);
    EXPECT_FALSE(built);
    EXPECT_EQ(lines, std::vector<std::string>{miss_line("get_company_uid_from_context", "tk9", "sl9")});
}

// In a row the contact members sit at the root of the event_info JSON, not under a "data" member
// as on the bus. The log lines still call that place '.data', so the wording of a line does not
// tell where the builder looked.
TEST_F(data_builder_test, database_events_read_their_contact_data_at_the_root)
{
    data_builder::db_event row;
    row.object_uid = "o1";
    row.object_name = "Kran Nord";
    row.mac_address = "aa:bb";
    row.event_info = R"({"contact_uid":"c1","contact_name":"Zoë","contact_mac":"cc","minimal_distance":0,)"
                     R"("severity_level":1,"duration":30})";
    row.event_type = "pws";
    row.ts = utc("2024-03-01T10:00:00.000Z");
    row.created_at = utc("2024-03-01T10:00:00.999Z");
    row.project_uid = "p1";

    std::vector<std::string> lines;
    auto built = run([&] { return m_builder->process_event_from_db(row); }, lines);
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->value, R"({"contact_mac":"cc","contact_name":"Zoë","contact_uid":"c1","duration":30,)"
                            R"("event_type":"pws","mac_address":"aa:bb","minimal_distance":0,)"
                            R"("object_name":"Kran Nord","object_uid":"o1","project_uid":"p1","severity_level":1,)"
                            R"("ts":"2024-03-01T10:00:00.000Z"})");
    // Rows follow the bus rule: the time handed out is created_at, 10:00:00.999, while the text
    // carries ts, 10:00:00.000.
    EXPECT_EQ(built->timestamp, row.created_at);

    struct bad_case
    {
        std::string event_info;
        std::vector<std::string> lines;
    };
    // The second case places "contact_uid" inside a nested "data" object to show that it is not
    // searched there: the member is reported missing although the text contains it.
    // "severity_level":"1" is refused as well, since a numeric string does not count as a number.
    const std::vector<bad_case> cases = {
        {R"({"contact_uid":"c1","contact_name":"n","contact_mac":"cc","minimal_distance":0,"severity_level":1})",
         {check_line("event from db", "could not find 'duration' in object '.data'")}},
        {R"({"data":{"contact_uid":"c1"},"contact_name":"n","contact_mac":"cc","minimal_distance":0,)"
         R"("severity_level":"1","duration":1})",
         {check_line("event from db", "could not find 'contact_uid' in object '.data'"),
          check_line("event from db", "'severity_level' in '.data' is not an uint")}},
        {"not json",
         {check_line("event from db",
                     "Can not parse json: not json, error: " + core::json::try_parse("not json").error)}},
    };
    for (const bad_case& each : cases) {
        SCOPED_TRACE(each.event_info);
        // Only the contact data changes between the cases. The other columns keep the good values
        // from above, so each expected line is due to event_info alone.
        row.event_info = each.event_info;
        built = run([&] { return m_builder->process_event_from_db(row); }, lines);
        EXPECT_FALSE(built);
        EXPECT_EQ(lines, each.lines);
    }

    // An empty array parses well but is neither an object nor null, so it throws like "[1,2]" on
    // the bus instead of leaving a line.
    row.event_info = "[]";
    EXPECT_THROW(m_builder->process_event_from_db(row), Json::LogicError);
}

// Text that is not valid UTF-8 refuses the whole message, with one line per bad member, wherever
// the text came from: the message, a database column or the site context. This holds for optional
// members too: a badly encoded "type" is an error, while one of another JSON type merely becomes
// null.
TEST_F(data_builder_test, texts_that_are_not_utf8_refuse_the_message)
{
    // _data follows the coordinates and a comma, so it has to begin with a member. Texts are
    // inserted unescaped, which lets a case pass raw bytes or ready JSON escapes.
    const auto position = [](const std::string& _tk_uid, const std::string& _data) {
        return "{\"tk_uid\":\"" + _tk_uid + "\",\"ts\":\"2024-05-01T00:00:00.000Z\",\"data\":{\"x\":1,\"y\":2,\"z\":3,"
               + _data + "}}";
    };
    const auto event = [](const std::string& _obj_name, const std::string& _contact_name) {
        return "{\"type\":\"pws\",\"obj_uid\":\"o1\",\"obj_name\":\"" + _obj_name
               + "\",\"mac_address\":\"m\",\"project_uid\":\"p\",\"ts\":\"2024-05-01T00:00:00.000Z\","
                 "\"created_at\":\"2024-05-01T00:00:00.000Z\",\"data\":{\"contact_uid\":\"c\",\"contact_name\":\""
               + _contact_name + "\",\"contact_mac\":\"cm\",\"minimal_distance\":1,\"severity_level\":1,\"duration\":1}}";
    };
    // Good rows that the cases copy and damage in one place. The times are left unset, which does
    // not matter here because these rows are expected to be refused.
    data_builder::db_pos row_pos;
    row_pos.trackable_uid = "tk1";
    row_pos.area_uid = "sl1";
    row_pos.mac = "m";
    row_pos.project_uid = "p";
    data_builder::db_event row_event;
    row_event.object_uid = "o1";
    row_event.object_name = "n";
    row_event.mac_address = "m";
    row_event.event_info = R"({"contact_uid":"c","contact_name":"n","contact_mac":"cm","minimal_distance":1,)"
                           R"("severity_level":1,"duration":1})";
    row_event.event_type = "pws";
    row_event.project_uid = "p";

    struct bad_case
    {
        const char* name;
        // Holds lambdas that capture the helpers and rows of this test by reference, so a case can
        // be run only while the test's locals exist.
        std::function<boost::optional<orvix::event>()> build;
        std::vector<std::string> lines;
    };
    // The byte sequences stand for different ways to be invalid: C0 AF and E0 80 80 are overlong,
    // E2 82 is a three-byte character cut short, ED A0 80 encodes the surrogate U+D800, and F4 90
    // 80 80 would be U+110000, one past the last code point. The literal "\xFF\xFE" is split
    // before "0" because the digit would otherwise be read as part of the hex escape. Lines come
    // in the builder's own order of checks: 'type' before 'slvr_mode', though the message has them
    // the other way round.
    const std::vector<bad_case> cases = {
        {"raw bytes that are not UTF-8 in the trackable uid",
         [&] { return m_builder->process_pos_from_zmq(position("tk-\xFF\xFE" "0", R"("sl_uid":"sl1","mac":"m")")); },
         {check_line("$pos", "'tk_uid' in '.' is not valid UTF-8")}},
        {"an escaped lone surrogate, an overlong form and a cut sequence: a line each",
         [&] {
             return m_builder->process_pos_from_zmq(
                 position("tk1", "\"sl_uid\":\"\xC0\xAF\",\"mac\":\"\\udc00\",\"type\":\"uwb\xE2\x82\""));
         },
         {check_line("$pos", "'sl_uid' in '.data' is not valid UTF-8"),
          check_line("$pos", "'mac' in '.data' is not valid UTF-8"),
          check_line("$pos", "'type' in '.data' is not valid UTF-8")}},
        {"an encoded surrogate and a code point past U+10FFFF in the optional texts",
         [&] {
             return m_builder->process_pos_from_zmq(position(
                 "tk1", "\"sl_uid\":\"sl1\",\"mac\":\"m\",\"slvr_mode\":\"\xED\xA0\x80\",\"type\":\"\xF4\x90\x80\x80\""));
         },
         {check_line("$pos", "'type' in '.data' is not valid UTF-8"),
          check_line("$pos", "'slvr_mode' in '.data' is not valid UTF-8")}},
        {"uids of the site context",
         [&] { return m_builder->process_pos_from_zmq(position("tk-bad-uids", R"("sl_uid":"sl1","mac":"m")")); },
         {check_line("$pos", "'project_uid' in 'site context' is not valid UTF-8"),
          check_line("$pos", "'company_uid' in 'site context' is not valid UTF-8")}},
        {"bus event names",
         [&] { return m_builder->process_event_from_zmq(event("Kran \xFF", "\\udc00")); },
         {check_line("#event", "'obj_name' in '.' is not valid UTF-8"),
          check_line("#event", "'contact_name' in '.data' is not valid UTF-8")}},
        {"database position columns",
         [&] {
             // Works on a copy, so that the damaged columns do not carry over into the next case
             // that starts from row_pos.
             data_builder::db_pos row = row_pos;
             row.mac = "m\x80";
             row.slvr_mode = std::string("\xF8\x88\x80\x80\x80");
             return m_builder->process_pos_from_db(row);
         },
         {check_line("position from db", "'mac' in 'positions_raw' is not valid UTF-8"),
          check_line("position from db", "'slvr_mode' in 'positions_raw' is not valid UTF-8")}},
        {"the company a database position takes from the site context",
         [&] {
             // Both context uids of "tk-bad-uids" are badly encoded, yet a single line is
             // expected: the project uid comes from the row, so the one in the context is not used
             // or checked.
             data_builder::db_pos row = row_pos;
             row.trackable_uid = "tk-bad-uids";
             return m_builder->process_pos_from_db(row);
         },
         {check_line("position from db", "'company_uid' in 'site context' is not valid UTF-8")}},
        {"database event columns and contact data",
         [&] {
             data_builder::db_event row = row_event;
             row.object_name = "\xE0\x80\x80";
             row.event_info = R"({"contact_uid":"c","contact_name":"n","contact_mac":"\udfff","minimal_distance":1,)"
                              R"("severity_level":1,"duration":1})";
             return m_builder->process_event_from_db(row);
         },
         {check_line("event from db", "'object_name' in 'external_events' is not valid UTF-8"),
          check_line("event from db", "'contact_mac' in '.data' is not valid UTF-8")}},
    };
    for (const bad_case& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<std::string> lines;
        const auto built = run(each.build, lines);
        EXPECT_FALSE(built);
        EXPECT_EQ(lines, each.lines);
    }

    // Four-byte characters, raw or as an escaped surrogate pair, are UTF-8.
    std::vector<std::string> lines;
    const auto built = run(
        [&] {
            return m_builder->process_event_from_zmq(event("\xF0\x9F\x9A\x9C\xF4\x8F\xBF\xBF", "\\ud83d\\ude9c"));
        },
        lines);
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(built);
    EXPECT_NE(built->value.find("\"contact_name\":\"\xF0\x9F\x9A\x9C\""), std::string::npos);
    EXPECT_NE(built->value.find("\"object_name\":\"\xF0\x9F\x9A\x9C\xF4\x8F\xBF\xBF\""), std::string::npos);
}

// The record text as a JSON value tree written by the JSON library (with the
// digits of "\u" escapes made upper case): what the builder's direct writer
// must give byte for byte.
std::string upper_case_escapes(std::string _text)
{
    for (std::size_t i = _text.find('\\'); i != std::string::npos; i = _text.find('\\', i)) {
        if (_text[i + 1] == 'u') {
            for (std::size_t digit = i + 2; digit < i + 6; ++digit) {
                // The cast to unsigned char is required because std::toupper() is undefined for
                // negative values other than EOF, and a plain char can be negative.
                _text[digit] = static_cast<char>(std::toupper(static_cast<unsigned char>(_text[digit])));
            }
            i += 6;
        } else {
            // Steps over both characters of a short escape. For an escaped backslash followed by
            // the plain text u00e9, going on by one would take the second backslash for the start
            // of an escape and alter ordinary text.
            i += 2;
        }
    }
    return _text;
}

// The value is rebuilt from asUInt() so that it is written as an integer: 7.0 gives 7 and 1e2
// gives 100. What does not fit, such as -1, 4294967296 or "42", becomes null, and so does an
// absent member.
Json::Value uint_or_null(const Json::Value& _value)
{
    return _value.isUInt() ? Json::Value(_value.asUInt()) : Json::Value();
}

// _is is a type test of the JSON library, such as isBool or isString. There is no conversion:
// "inactive":1 is not a boolean and gives null rather than true.
Json::Value of_type_or_null(const Json::Value& _value, bool (Json::Value::*_is)() const)
{
    return (_value.*_is)() ? _value : Json::Value();
}

// Builds the expected position record by way of the JSON library only, without the builder. The
// caller passes the project and company uids, since they come from the site context and the
// message does not contain them.
std::string tree_position_record(const std::string& _message, const char* _project, const char* _company)
{
    // Const on purpose: reading an absent member of a const value gives null, whereas the
    // non-const operator would insert it. Absent optionals such as "fom" thus reach the helpers as
    // null.
    const Json::Value message = core::json::parse(_message, CORE_LOCATION);
    const Json::Value& data = message["data"];
    // The library keeps object members sorted by key, so the order of the assignments below has no
    // influence on the text, and the builder's direct writer has to produce the same alphabetical
    // order.
    Json::Value record(Json::objectValue);
    record["area_uid"] = data["sl_uid"];
    record["company_uid"] = _company;
    record["er"] = uint_or_null(data["er"]);
    record["fom"] = uint_or_null(data["fom"]);
    record["inactive"] = of_type_or_null(data["inactive"], &Json::Value::isBool);
    record["mac"] = data["mac"];
    record["project_uid"] = _project;
    record["slvr_mode"] = of_type_or_null(data["slvr_mode"], &Json::Value::isString);
    record["tk_uid"] = message["tk_uid"];
    // The time is parsed and written anew instead of copied, because the record uses one fixed
    // form: "2024-05-01 12:34:56.5" on the bus becomes "2024-05-01T12:34:56.500Z".
    record["ts"] = timestamp(message["ts"].asString()).to_iso_8601(true, 'T', true);
    record["type"] = of_type_or_null(data["type"], &Json::Value::isString);
    // Going through asInt() drops the notation used in the message: 12.0 is written as 12, -0.0 as
    // 0, 1e3 as 1000 and -1.5e1 as -15. Copying the value itself would write it as a
    // floating-point number.
    record["x"] = Json::Value(data["x"].asInt());
    record["y"] = Json::Value(data["y"].asInt());
    record["z"] = Json::Value(data["z"].asInt());
    return upper_case_escapes(core::json::to_string(record));
}

// The event counterpart of tree_position_record(). It needs no uids from outside, as an event
// carries its project, and it leaves out "created_at", which is no part of the text.
std::string tree_event_record(const std::string& _message)
{
    const Json::Value message = core::json::parse(_message, CORE_LOCATION);
    const Json::Value& data = message["data"];
    Json::Value record(Json::objectValue);
    for (const char* key : {"contact_mac", "contact_name", "contact_uid"}) {
        record[key] = data[key];
    }
    for (const char* key : {"duration", "minimal_distance", "severity_level"}) {
        // The three numbers are required, so there is no null fallback as for optional position
        // members. asUInt() makes 2.0 come out as 2 and 1e9 as 1000000000.
        record[key] = Json::Value(data[key].asUInt());
    }
    record["event_type"] = message["type"];
    record["mac_address"] = message["mac_address"];
    record["object_name"] = message["obj_name"];
    record["object_uid"] = message["obj_uid"];
    record["project_uid"] = message["project_uid"];
    record["ts"] = timestamp(message["ts"].asString()).to_iso_8601(true, 'T', true);
    return upper_case_escapes(core::json::to_string(record));
}

// Compares the builder's text with the JSON library's for inputs where a hand-made writer can
// easily differ: escapes, control characters, empty and long texts, number notations and the ends
// of the integer ranges.
TEST_F(data_builder_test, records_are_written_as_the_json_library_writes_their_value_tree)
{
    const std::string every_control_character = [] {
        std::string text;
        for (int c = 0; c < 0x20; ++c) {
            text += (boost::format("\\u%04x") % c).str();
        }
        return text + "\x7F";
    }();
    // Members of "data" after the coordinates and "sl_uid".
    const std::vector<std::string> data_members = {
        R"("mac":"aa:bb","type":"uwb","er":7,"slvr_mode":"2d","inactive":true,"fom":42)",
        R"("mac":"","type":"","er":0,"slvr_mode":"","inactive":false,"fom":4294967295)",
        R"("mac":"q\"b\\s\/l","type":null,"er":7.0,"slvr_mode":5,"inactive":1,"fom":1e2)",
        R"("mac":")" + every_control_character + R"(","er":4294967296,"fom":-1)",
        R"("mac":"nul\u0000inside","type":"\u00e9\u20ac\ud83d\ude9c","er":-0.0,"fom":"42")",
        "\"mac\":\"raw \xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x9C\",\"slvr_mode\":\"" + std::string(300, 'w') + "\"",
    };
    const std::vector<std::string> coordinates = {
        R"("x":1,"y":-2,"z":3)",
        R"("x":12.0,"y":-0.0,"z":1e3)",
        R"("x":2147483647,"y":-2147483648,"z":-1.5e1)",
    };
    for (std::size_t i = 0; i < data_members.size(); ++i) {
        // "tk1" is in the context and "tk9" is not, so each combination is written once with the
        // object's uids and once with those of "sl1". The same switch selects the size of the
        // pooled text below.
        for (const char* tk_uid : {"tk1", "tk9"}) {
            // With six member sets and three coordinate sets, i % 3 uses each coordinate set
            // twice. A new member set simply takes the next one in turn.
            const std::string message = std::string(R"({"tk_uid":")") + tk_uid
                                        + R"(","ts":"2024-05-01T12:34:56.007Z","data":{)" + coordinates[i % 3]
                                        + R"(,"sl_uid":"sl1",)" + data_members[i] + "}}";
            SCOPED_TRACE(message);
            // Written into the memory of an earlier record's text, full of other
            // bytes, where it fits, and into memory of its own where not.
            orvix::record_text_pool::give_back(std::string(std::string(tk_uid) == "tk1" ? 500 : 40, 'z'));
            // The pooled text is filled with 'z', so a writer that failed to overwrite or shorten
            // the reused memory would leave stray letters, and the comparison below would fail.
            const auto built = m_builder->process_pos_from_zmq(message);
            ASSERT_TRUE(built);
            const bool own = std::string(tk_uid) == "tk1";
            EXPECT_EQ(built->value,
                      tree_position_record(message, own ? "p-tk1" : "p-sl1", own ? "c-tk1" : "c-sl1"));
        }
    }

    // Made with a count and a character because a string literal would end at the zero byte.
    // Unlike every_control_character, this holds the raw characters; they are escaped later, when
    // the name is quoted.
    std::string raw_control_characters(1, '\0');
    for (char c = 1; c < 0x20; ++c) {
        raw_control_characters += c;
    }
    raw_control_characters += "\x7F";
    const std::vector<std::string> names = {"Kran Nord", "", "\"quoted\" \\ back\tslash\r\n",
                                            raw_control_characters, "Zo\u00eb \xF0\x9F\x9A\x9C"};
    const std::vector<std::string> numbers = {
        R"("minimal_distance":0,"severity_level":1,"duration":30)",
        R"("minimal_distance":4294967295,"severity_level":2.0,"duration":1e9)",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        Json::Value name(names[i]);
        // The JSON library quotes the name, so quotes, backslashes and control characters give a
        // valid message. The result includes the surrounding quotes, which is why the message text
        // below adds none around the two names.
        const std::string quoted = core::json::to_string(name);
        const std::string message = R"({"type":"pws","obj_uid":"o-)" + std::to_string(i) + R"(","obj_name":)" + quoted
                                    + R"(,"mac_address":"aa","project_uid":"p1","ts":"2024-05-01T23:59:59.999Z",)"
                                      R"("created_at":"2024-05-02T00:00:00.000Z","data":{"contact_uid":"c1",)"
                                      R"("contact_name":)" + quoted + R"(,"contact_mac":"cc",)" + numbers[i % 2] + "}}";
        SCOPED_TRACE(message);
        // Even cases reuse a large text and odd ones a small text. As i % 2 also picks the number
        // set, plain integers go with the large text, and 2.0 and 1e9 with the small one.
        orvix::record_text_pool::give_back(std::string(i % 2 == 0 ? 500 : 40, 'z'));
        const auto built = m_builder->process_event_from_zmq(message);
        ASSERT_TRUE(built);
        EXPECT_EQ(built->value, tree_event_record(message));
    }
}

}  // namespace
