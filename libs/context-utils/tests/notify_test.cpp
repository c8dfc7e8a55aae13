/*
 * Checks how context_updater routes notify and position texts to registered callbacks. A recording
 * dispatcher fills each place with a callback that notes the place's name and the message, so a
 * test sends a text and compares the recorded list with the expected one. A table of messages
 * covers kind and action matching and unreadable members. The remaining tests cover registration
 * by kind, replacing and clearing callbacks, exceptions thrown by a callback, and position
 * messages, which take a separate entry point without object or action.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context_updater.h"
#include "context_utils/object_info.h"
#include "support/site_server.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

using orvix::libs::context_utils::context_updater;
using orvix::libs::context_utils::json_notify;
using orvix::libs::context_utils::object_info;
using orvix::libs::context_utils::object_infos;

// A dispatcher with every one of its nineteen places registered; each call is
// recorded with the place's name and the message it received.
class recording_dispatcher
{
public:
    // Registers a recorder at every place in the table. The recorders keep a pointer to this
    // object, so it must stay where it was built: a copied or moved dispatcher would still write
    // into the original's lists.
    recording_dispatcher()
    {
        using registration = void (context_updater::*)(context_updater::callback);
        // The registration methods share one signature, so a pointer to member can stand beside
        // the name that is to be recorded. The dispatch table below compares against these names,
        // so both must be changed together.
        const std::pair<const char*, registration> places[] = {
            {"zone_creating", &context_updater::on_zone_creating},
            {"zone_updating", &context_updater::on_zone_updating},
            {"zone_deleting", &context_updater::on_zone_deleting},
            {"trackable_object_creating", &context_updater::on_trackable_object_creating},
            {"trackable_object_updating", &context_updater::on_trackable_object_updating},
            {"trackable_object_deleting", &context_updater::on_trackable_object_deleting},
            {"sublocation_creating", &context_updater::on_sublocation_creating},
            {"sublocation_updating", &context_updater::on_sublocation_updating},
            {"sublocation_deleting", &context_updater::on_sublocation_deleting},
            {"qarn_anchor_creating", &context_updater::on_qarn_anchor_creating},
            {"qarn_anchor_updating", &context_updater::on_qarn_anchor_updating},
            {"qarn_anchor_deleting", &context_updater::on_qarn_anchor_deleting},
            {"node_creating", &context_updater::on_node_creating},
            {"node_updating", &context_updater::on_node_updating},
            {"node_deleting", &context_updater::on_node_deleting},
            {"pos", &context_updater::on_pos},
            {"trackable_object_association_creating", &context_updater::on_trackable_object_association_creating},
            {"trackable_object_association_updating", &context_updater::on_trackable_object_association_updating},
            {"trackable_object_groups_updating", &context_updater::on_trackable_object_groups_updating},
        };
        for (const auto& place : places) {
            (m_dispatcher.*place.second)(recorder(place.first));
        }
    }

    // Makes a callback that records a call under the given name. The name is copied into the
    // callback, which outlives this call. Tests may also use it directly to register a second
    // recorder under a different name.
    context_updater::callback recorder(std::string _name)
    {
        return [this, _name](const json_notify& _notify) {
            m_calls.push_back(_name);
            m_messages.push_back(_notify.get_json());
        };
    }

    context_updater m_dispatcher;
    // This list and m_messages grow together, so an index into one gives the matching entry in the
    // other.
    std::vector<std::string> m_calls;
    std::vector<Json::Value> m_messages;
};

struct dispatch_case
{
    const char* m_text;
    // The one place called, or empty for a message that is ignored.
    const char* m_called;
    // The expected outcome of handle_notify. It is compared in every row, so an ignored message
    // has to return normally as well as call nothing.
    failure m_failure;
};

// GoogleTest prints a failing parameter through this operator; without it the struct would be
// shown as raw bytes. It has to stay in the namespace of dispatch_case to be found.
std::ostream& operator<<(std::ostream& _os, const dispatch_case& _case)
{
    return _os << _case.m_text;
}

class notify_dispatch : public ::testing::TestWithParam<dispatch_case>
{
};

// Runs once for each row with a fresh recorder. The complete list of calls is compared, so a
// second or wrong call fails just as a missing one does.
TEST_P(notify_dispatch, calls_at_most_the_one_place_of_kind_and_action)
{
    const dispatch_case& c = GetParam();
    recording_dispatcher recording;
    EXPECT_EQ(c.m_failure, failure_of([&] { recording.m_dispatcher.handle_notify(c.m_text); }));
    // An empty name has to become an empty list. Wrapping it directly would give a list with one
    // empty string, which no ignored message could match.
    const std::vector<std::string> expected =
        std::string(c.m_called).empty() ? std::vector<std::string>() : std::vector<std::string>{c.m_called};
    EXPECT_EQ(expected, recording.m_calls);
}

const failure none = no_failure();

// The rows for ignored messages show that names are compared whole: "ZONES" is not taken for ZONE,
// and "created " is not trimmed. The last row shows that both members are read before the kind is
// looked up, since an unknown kind with a non-text action still fails. A bare null counts as
// having no object, so it gives the same message as a missing one.
INSTANTIATE_TEST_SUITE_P(
    messages, notify_dispatch,
    ::testing::Values(
        // Kinds and actions, matched without regard to the case of ASCII letters.
        dispatch_case{R"({"object":"ZONE","action":"created","plist":{}})", "zone_creating", none},
        dispatch_case{R"({"object":"zone","action":"UPDATED","plist":{}})", "zone_updating", none},
        dispatch_case{R"({"object":"Zone","action":"Deleted","plist":{}})", "zone_deleting", none},
        dispatch_case{R"({"object":"TRACKABLE_OBJECT","action":"created"})", "trackable_object_creating", none},
        dispatch_case{R"({"object":"trackable_object","action":"Updated"})", "trackable_object_updating", none},
        dispatch_case{R"({"object":"TRACKABLE_OBJECT","action":"deleted"})", "trackable_object_deleting", none},
        dispatch_case{R"({"object":"SUBLOCATION","action":"created"})", "sublocation_creating", none},
        dispatch_case{R"({"object":"subLocation","action":"updated"})", "sublocation_updating", none},
        dispatch_case{R"({"object":"SUBLOCATION","action":"deleted"})", "sublocation_deleting", none},
        dispatch_case{R"({"object":"QARN_ANCHOR","action":"created"})", "qarn_anchor_creating", none},
        dispatch_case{R"({"object":"QARN_ANCHOR","action":"updated"})", "qarn_anchor_updating", none},
        dispatch_case{R"({"object":"qarn_anchor","action":"deleted"})", "qarn_anchor_deleting", none},
        dispatch_case{R"({"object":"NODE","action":"created"})", "node_creating", none},
        dispatch_case{R"({"object":"NODE","action":"updated"})", "node_updating", none},
        dispatch_case{R"({"object":"node","action":"deleted"})", "node_deleting", none},
        // Groups only update; associations are created and updated.
        dispatch_case{R"({"object":"TRACKABLE_OBJECT_GROUPS","action":"created"})", "", none},
        dispatch_case{R"({"object":"TRACKABLE_OBJECT_GROUPS","action":"updated"})",
                      "trackable_object_groups_updating", none},
        dispatch_case{R"({"object":"TRACKABLE_OBJECT_GROUPS","action":"deleted"})", "", none},
        dispatch_case{R"({"object":"TRACKABLE_OBJECT_ASSOCIATION","action":"created"})",
                      "trackable_object_association_creating", none},
        dispatch_case{R"({"object":"trackable_object_association","action":"updated"})",
                      "trackable_object_association_updating", none},
        dispatch_case{R"({"object":"TRACKABLE_OBJECT_ASSOCIATION","action":"deleted"})", "", none},
        // Names without a row and actions without a cell are ignored.
        dispatch_case{R"({"object":"","action":"created"})", "", none},
        dispatch_case{R"({"object":"ALARM","action":"created"})", "", none},
        dispatch_case{R"({"object":"ZONES","action":"created"})", "", none},
        dispatch_case{R"({"object":"ZONE","action":""})", "", none},
        dispatch_case{R"({"object":"ZONE","action":"removed"})", "", none},
        dispatch_case{R"({"object":"ZONE","action":"created "})", "", none},
        // Messages that cannot be read; "object" is read first.
        dispatch_case{R"({"object":5,"action":7})", "", core_error("\"object\" is not a string!")},
        dispatch_case{R"({"action":"created"})", "", core_error("\"object\" is not a string!")},
        dispatch_case{R"({"object":null,"action":"created"})", "", core_error("\"object\" is not a string!")},
        dispatch_case{R"(null)", "", core_error("\"object\" is not a string!")},
        dispatch_case{R"({"object":"ZONE"})", "", core_error("\"action\" is not a string!")},
        dispatch_case{R"({"object":"NO_SUCH_KIND","action":true})", "", core_error("\"action\" is not a string!")}));

TEST(notify_dispatch_failures, text_that_is_not_json_or_not_an_object)
{
    recording_dispatcher recording;
    // The text breaks off after the colon. Only the prefix and the presence of something after it
    // are checked, because the rest is the JSON parser's own wording. A find result of 0 means
    // that the text starts with the prefix.
    const failure not_json = failure_of([&] { recording.m_dispatcher.handle_notify("{\"object\":"); });
    EXPECT_EQ(failure::kind::core, not_json.m_kind);
    EXPECT_EQ(0u, not_json.m_text.find("parse_error: ")) << not_json.m_text;
    EXPECT_GT(not_json.m_text.size(), std::string("parse_error: ").size());

    // Both texts are valid JSON, but members cannot be looked up by name in an array or a number.
    // The JSON library refuses that, so the failure is not the "is not a string" message that a
    // null gives.
    EXPECT_TRUE(fails_in_json_library([&] { recording.m_dispatcher.handle_notify(R"(["ZONE","created"])"); }));
    EXPECT_TRUE(fails_in_json_library([&] { recording.m_dispatcher.handle_notify("42"); }));
    EXPECT_TRUE(recording.m_calls.empty());
}

TEST(notify_dispatch_callbacks, receive_the_whole_message)
{
    recording_dispatcher recording;
    // The last argument adds members beside the plist. Finding ts, ms and object in the recorded
    // message shows that the callback gets the full message and not just its plist; the parsers
    // that take their time from a notify message rely on this.
    recording.m_dispatcher.handle_notify(notify("SUBLOCATION", "updated", R"({"uid":"s1"})", R"("ts":60,"ms":250)"));
    // Stops the test if nothing was recorded, because the next line takes the first element.
    ASSERT_EQ(1u, recording.m_messages.size());
    const Json::Value& message = recording.m_messages[0];
    EXPECT_EQ("s1", message["plist"]["uid"].asString());
    EXPECT_EQ(60u, message["ts"].asUInt());
    EXPECT_EQ(250u, message["ms"].asUInt());
    EXPECT_EQ("SUBLOCATION", message["object"].asString());
}

// The messages lack a plist and any position data. With no callback registered that must not
// matter, and both calls return normally.
TEST(notify_dispatch_callbacks, without_a_callback_nothing_is_read_beyond_object_and_action)
{
    context_updater dispatcher;
    EXPECT_EQ(no_failure(),
              failure_of([&] { dispatcher.handle_notify(R"({"object":"SUBLOCATION","action":"deleted"})"); }));
    EXPECT_EQ(no_failure(), failure_of([&] { dispatcher.handle_pos(R"({"anything":1})"); }));
}

// For each kind, registers callbacks through the general methods that take an object_info, then
// sends the messages for that kind. This ties the general methods to the same places that the
// named ones fill.
TEST(notify_dispatch_callbacks, registration_by_kind_reaches_the_place_of_that_kind_and_action)
{
    struct kind
    {
        const object_info& m_info;
        const char* m_object;
        const char* m_prefix;
    };
    const kind kinds[] = {
        {object_infos::zone, "ZONE", "zone"},
        {object_infos::trackable_object, "TRACKABLE_OBJECT", "trackable_object"},
        {object_infos::sublocation, "SUBLOCATION", "sublocation"},
        {object_infos::qarn_anchor, "QARN_ANCHOR", "qarn_anchor"},
        {object_infos::node, "NODE", "node"},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.m_object);
        // A new dispatcher for each kind keeps callbacks of earlier kinds from adding calls.
        context_updater dispatcher;
        std::vector<std::string> calls;
        // Takes a name and returns a callback that notes it. The name is captured by copy because
        // the parameter is gone when the callback runs, while the list is captured by reference so
        // that all three callbacks write to the same one.
        auto record = [&calls](std::string _name) {
            return [&calls, _name](const json_notify&) { calls.push_back(_name); };
        };
        const std::string prefix(k.m_prefix);
        dispatcher.on_creating(k.m_info, record(prefix + "_creating"));
        dispatcher.on_updating(k.m_info, record(prefix + "_updating"));
        dispatcher.on_deleting(k.m_info, record(prefix + "_deleting"));
        // The order of sending matches the order of the expected names, so a callback registered
        // under the wrong action shows up as a changed order.
        for (const char* action : {"created", "updated", "deleted"}) {
            dispatcher.handle_notify(notify(k.m_object, action, "{}"));
        }
        EXPECT_EQ((std::vector<std::string>{prefix + "_creating", prefix + "_updating", prefix + "_deleting"}), calls);
    }
}

// Starts from a dispatcher whose places are all taken. If registering for the alarm kind replaced
// the creating callback of another kind, alarm_called would be set and that kind's name would be
// missing from the list.
TEST(notify_dispatch_callbacks, the_alarm_kind_registers_nothing)
{
    recording_dispatcher recording;
    bool alarm_called = false;
    for (auto registration : {&context_updater::on_creating, &context_updater::on_updating,
                              &context_updater::on_deleting}) {
        (recording.m_dispatcher.*registration)(object_infos::alarm, [&](const json_notify&) { alarm_called = true; });
    }
    // Six messages are sent but five names are expected, because the ALARM message has no place to
    // go to.
    for (const char* object : {"ZONE", "TRACKABLE_OBJECT", "SUBLOCATION", "QARN_ANCHOR", "NODE", "ALARM"}) {
        recording.m_dispatcher.handle_notify(notify(object, "created", "{}"));
    }
    EXPECT_FALSE(alarm_called);
    EXPECT_EQ((std::vector<std::string>{"zone_creating", "trackable_object_creating", "sublocation_creating",
                                        "qarn_anchor_creating", "node_creating"}),
              recording.m_calls);
}

TEST(notify_dispatch_callbacks, a_new_registration_replaces_the_previous_one_and_an_empty_one_clears_it)
{
    // The place starts with the recorder named "zone_updating", which must never appear in the
    // list. The first message reaches its replacement. Then a default-constructed callback clears
    // the place, and the second message is ignored without an error, leaving one entry in total.
    recording_dispatcher recording;
    recording.m_dispatcher.on_zone_updating(recording.recorder("second zone_updating"));
    recording.m_dispatcher.handle_notify(notify("ZONE", "updated", "{}"));
    recording.m_dispatcher.on_zone_updating(context_updater::callback());
    recording.m_dispatcher.handle_notify(notify("ZONE", "updated", "{}"));
    EXPECT_EQ((std::vector<std::string>{"second zone_updating"}), recording.m_calls);
}

// The callback overwrites its own place while it is still running, so the dispatcher has to keep
// the running one alive until it returns. The first message raises only the first counter, as the
// new callback is not called for the message in progress; the second message raises only the
// second counter.
TEST(notify_dispatch_callbacks, a_callback_may_replace_its_own_registration)
{
    context_updater dispatcher;
    int first = 0;
    int second = 0;
    dispatcher.on_node_updating([&](const json_notify&) {
        ++first;
        dispatcher.on_node_updating([&](const json_notify&) { ++second; });
    });
    dispatcher.handle_notify(notify("NODE", "updated", "{}"));
    dispatcher.handle_notify(notify("NODE", "updated", "{}"));
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, second);
}

// The exception must arrive with its kind and text intact, without being turned into a core error
// like the one raised for unparsable text.
TEST(notify_dispatch_callbacks, exceptions_of_a_callback_pass_through_unchanged)
{
    context_updater dispatcher;
    dispatcher.on_sublocation_creating([](const json_notify&) { throw std::logic_error("context-utils: broken"); });
    EXPECT_EQ(logic_error("context-utils: broken"),
              failure_of([&] { dispatcher.handle_notify(notify("SUBLOCATION", "created", "{}")); }));
}

TEST(pos_dispatch, hands_the_whole_parsed_message_to_the_position_callback)
{
    recording_dispatcher recording;
    // Position texts carry neither object nor action. They go straight to the one position
    // callback, so the missing names are not an error here.
    recording.m_dispatcher.handle_pos(R"({"tk_uid":"t1","data":{"x":1}})");
    ASSERT_EQ((std::vector<std::string>{"pos"}), recording.m_calls);
    EXPECT_EQ("t1", recording.m_messages[0]["tk_uid"].asString());
    EXPECT_EQ(1, recording.m_messages[0]["data"]["x"].asInt());

    // Text that is not JSON fails with the same kind of error and the same prefix as it does in
    // handle_notify.
    const failure not_json = failure_of([&] { recording.m_dispatcher.handle_pos("$pos"); });
    EXPECT_EQ(failure::kind::core, not_json.m_kind);
    EXPECT_EQ(0u, not_json.m_text.find("parse_error: ")) << not_json.m_text;
}

}  // namespace
}  // namespace context_utils_test
