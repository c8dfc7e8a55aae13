/*
 * Exercises the trackable object and sublocation views, which turn JSON members into typed getter
 * results. A test parses a literal, wraps it as a site-server object or as a notify message,
 * builds a view on it and calls getters. Site-server views read the update time from "updated_at",
 * while notify views compute it from the message's "ts" and "ms" and take the other members from
 * "plist". Conversion happens on access, so a member that cannot be read fails in its own getter
 * and not at construction. Failures are told apart as core errors, compared by text, and errors
 * raised inside the JSON library.
 */
#include <functional>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "objects/sublocation_impl.h"
#include "objects/trackable_object_impl.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

using namespace orvix::libs::context_utils;
using objects::sublocation_impl;
using objects::trackable_object;
using objects::trackable_object_impl;
using orvix::libs::core::timestamp;

// The values are picked to show conversion rules: fractions for truncation, unsorted groups with a
// duplicate, and a "t2t_no_alarm" array that mixes objects, a number and an object without "mac".
// Several tests share this literal, so changing a value affects more than one of them.
const char* const full_trackable_object = R"({
    "uid": "to-1", "name": "Forklift 7", "project_uid": "p-1", "company_uid": "c-1",
    "updated_at": "2024-03-01T12:34:56.789Z", "ts": 1, "ms": 2,
    "node": {"responsive": true, "mac_address": "AA:BB"},
    "position": {"x": 1.9, "y": -2.9, "z": -0.5, "sl_id": "sl-1"},
    "self_zone_uid": "z-1", "groups": ["g2", "g1", "g2"], "default_height": 170.9,
    "type": "vehicle", "category": "forklift",
    "tag_config": {
        "stationary": false,
        "t2t_no_alarm": [{"mac": "m1"}, 5, {"mac": "m2"}, {"nomac": 1}],
        "t2t_cfg": {"role": "driver", "alarm_back": true, "distance": 2.5, "angle": 90, "delay": 2.5,
                    "pin": "1234", "alert_distance": 10, "safe_distance": 4.7, "buzzer": false}
    }
})";

// Wrapping the parsed value in json_object selects the site-server form of the view; notify()
// below is the counterpart for messages. The caller owns the view and must keep it while using
// references obtained from its getters.
std::unique_ptr<trackable_object_impl> from_server(const std::string& _text)
{
    return std::make_unique<trackable_object_impl>(json_object(parse_json(_text)));
}

TEST(trackable_object_view, reads_every_member_of_a_site_server_object)
{
    const auto view = from_server(full_trackable_object);
    EXPECT_EQ("to-1", view->get_uid());
    EXPECT_EQ("Forklift 7", view->get_name());
    // ASSERT rather than EXPECT, because the next lines dereference the optional and the test has
    // to stop if it is empty.
    ASSERT_TRUE(view->get_node());
    EXPECT_TRUE(view->get_node()->get_responsive());
    EXPECT_EQ("AA:BB", view->get_node()->get_mac_address());
    EXPECT_EQ("p-1", view->get_project_uid());
    EXPECT_EQ("c-1", view->get_company_uid());
    ASSERT_TRUE(view->get_position());
    // Coordinates are cut toward zero, not rounded down: 1.9 gives 1, -2.9 gives -2 and -0.5 gives
    // 0, where a floor would give -3 and -1 for the last two.
    EXPECT_EQ(1, view->get_position()->get_x());
    EXPECT_EQ(-2, view->get_position()->get_y());
    EXPECT_EQ(0, view->get_position()->get_z());
    EXPECT_EQ("sl-1", view->get_position()->get_sl_id());
    // A site-server object's own "ts" and "ms" are not looked at.
    EXPECT_EQ(timestamp(boost::string_view("2024-03-01T12:34:56.789Z")), view->get_updated_at());
    // copied() makes the getter's optional comparable with an optional that holds a std::string.
    EXPECT_EQ(boost::make_optional(std::string("z-1")), copied(view->get_self_zone_uid()));
    ASSERT_TRUE(view->get_groups());
    // The input order is g2, g1, g2. The result is sorted, and the duplicate is kept.
    EXPECT_EQ((std::vector<std::string>{"g1", "g2", "g2"}), *view->get_groups());
    EXPECT_EQ(170, view->get_default_height());
    EXPECT_EQ("vehicle", view->get_type());
    EXPECT_EQ("forklift", view->get_category());

    const trackable_object::tag_config& tag_config = view->get_tag_config();
    EXPECT_FALSE(tag_config.get_stationary());
    const auto cfg = tag_config.get_t2t_cfg();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(boost::make_optional(std::string("driver")), copied(cfg->get_role()));
    EXPECT_EQ(boost::make_optional(true), cfg->get_alarm_back());
    // The same input, 2.5, has two outcomes here: distance is cut to 2, just as safe_distance 4.7
    // becomes 4, whereas delay reads as empty. The two members therefore cannot share one
    // conversion.
    EXPECT_EQ(boost::make_optional(2u), cfg->get_distance());
    EXPECT_EQ(boost::make_optional(90u), cfg->get_angle());
    EXPECT_EQ(boost::none, cfg->get_delay());  // 2.5 is no unsigned integer
    EXPECT_EQ(boost::make_optional(std::string("1234")), copied(cfg->get_pin()));
    EXPECT_EQ(boost::make_optional(10u), cfg->get_alert_distance());
    EXPECT_EQ(boost::make_optional(4u), cfg->get_safe_distance());
    EXPECT_EQ(boost::make_optional(false), cfg->get_buzzer());
    // "haptic" is not in the literal at all, and a missing optional setting is empty rather than
    // an error.
    EXPECT_EQ(boost::none, cfg->get_haptic());
}

TEST(trackable_object_view, hands_out_references_into_its_caches)
{
    const auto view = from_server(full_trackable_object);
    // Addresses are compared because equal values would also come from a getter that rebuilds its
    // result. A caller may hold a reference across further calls, so a repeated call has to return
    // the same object.
    EXPECT_EQ(&view->get_uid(), &view->get_uid());
    EXPECT_EQ(&*view->get_groups(), &*view->get_groups());
    EXPECT_EQ(&view->get_tag_config(), &view->get_tag_config());
    EXPECT_EQ(&*view->get_node(), &*view->get_node());
}

// One row of the table below: the getter is run on a view of the JSON text and must fail with
// exactly this message. The name serves only to identify the row in test output.
struct required_case
{
    const char* name;
    const char* json;
    // Returns void, so a row may call any getter whatever its result type; only the failure
    // matters.
    std::function<void(const trackable_object&)> getter;
    const char* message;
};

TEST(trackable_object_view, required_members_that_cannot_be_read_throw_on_every_call)
{
    // Rows for nested members keep the outer object readable. With {"node":{"responsive":true}},
    // get_node() yields a value and only get_mac_address() throws; an empty node would make the
    // lambda dereference an empty optional.
    const std::vector<required_case> cases = {
        {"uid missing", "{}", [](const trackable_object& v) { v.get_uid(); }, "\"uid\" is not a string!"},
        {"name null", R"({"name":null})", [](const trackable_object& v) { v.get_name(); }, "\"name\" is not a string!"},
        {"company_uid missing", R"({"project_uid":"p"})", [](const trackable_object& v) { v.get_company_uid(); },
         "\"company_uid\" is not a string!"},
        {"project_uid number", R"({"project_uid":5})", [](const trackable_object& v) { v.get_project_uid(); },
         "\"project_uid\" is not a string!"},
        {"default_height text", R"({"default_height":"170"})",
         [](const trackable_object& v) { v.get_default_height(); }, "\"default_height\" is not a number!"},
        {"type bool", R"({"type":true})", [](const trackable_object& v) { v.get_type(); }, "\"type\" is not a string!"},
        {"category missing", "{}", [](const trackable_object& v) { v.get_category(); },
         "\"category\" is not a string!"},
        {"tag_config missing", "{}", [](const trackable_object& v) { v.get_tag_config(); },
         "\"tag_config\" is not an object!"},
        {"tag_config array", R"({"tag_config":[]})", [](const trackable_object& v) { v.get_tag_config(); },
         "\"tag_config\" is not an object!"},
        {"stationary missing", R"({"tag_config":{}})",
         [](const trackable_object& v) { v.get_tag_config().get_stationary(); }, "\"stationary\" is not a bool!"},
        {"updated_at missing", "{}", [](const trackable_object& v) { v.get_updated_at(); },
         "\"updated_at\" is not a string!"},
        {"updated_at no date", R"({"updated_at":"yesterday"})", [](const trackable_object& v) { v.get_updated_at(); },
         "failed to parse timestamp: \"updated_at\""},
        {"node without mac", R"({"node":{"responsive":true}})",
         [](const trackable_object& v) { v.get_node()->get_mac_address(); }, "\"mac_address\" is not a string!"},
        {"node responsive text", R"({"node":{"responsive":"yes"}})",
         [](const trackable_object& v) { v.get_node()->get_responsive(); }, "\"responsive\" is not a bool!"},
        {"position without sl_id", R"({"position":{"x":1}})",
         [](const trackable_object& v) { v.get_position()->get_sl_id(); }, "\"sl_id\" is not a string!"},
        {"position x null", R"({"position":{"x":null}})",
         [](const trackable_object& v) { v.get_position()->get_x(); }, "\"x\" is not a number!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh view, so nothing cached by an earlier row can influence it.
        const auto view = from_server(c.json);
        EXPECT_EQ(core_error(c.message), failure_of([&] { c.getter(*view); }));
        // The repeated call shows that a failed read is not cached as if it had succeeded: the
        // second attempt must report the same error.
        EXPECT_EQ(core_error(c.message), failure_of([&] { c.getter(*view); }));
    }
}

TEST(trackable_object_view, one_unreadable_member_does_not_affect_the_others)
{
    const auto view = from_server(R"({"project_uid":"p-1","node":{"responsive":true}})");
    // The failing getter runs before and after a successful one. The failure must not spoil
    // "project_uid", and the successful read must not hide the missing "company_uid" afterwards.
    EXPECT_EQ(core_error("\"company_uid\" is not a string!"), failure_of([&] { view->get_company_uid(); }));
    EXPECT_EQ("p-1", view->get_project_uid());
    EXPECT_EQ(core_error("\"company_uid\" is not a string!"), failure_of([&] { view->get_company_uid(); }));
    // A nested view's missing member fails on that getter only.
    ASSERT_TRUE(view->get_node());
    EXPECT_TRUE(view->get_node()->get_responsive());
}

TEST(trackable_object_view, optional_members_read_as_empty)
{
    // Each member holds a value of the wrong kind or null. For optional members this counts the
    // same as being absent, whereas a required member would throw.
    const auto view =
        from_server(R"({"node":"n","position":null,"self_zone_uid":7,"groups":"g","tag_config":{"t2t_cfg":[]}})");
    EXPECT_FALSE(view->get_node());
    EXPECT_FALSE(view->get_position());
    EXPECT_EQ(boost::none, view->get_self_zone_uid());
    EXPECT_FALSE(view->get_groups());
    EXPECT_FALSE(view->get_tag_config().get_t2t_cfg());
    EXPECT_FALSE(from_server("{}")->get_groups());

    // Kinds are not converted into one another: the text "5" is not read as a number, nor 0 as
    // false. All three settings come back empty although "t2t_cfg" itself is present.
    const auto cfg_view = from_server(R"({"tag_config":{"t2t_cfg":{"role":1,"distance":"5","buzzer":0}}})");
    const auto cfg = cfg_view->get_tag_config().get_t2t_cfg();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(boost::none, cfg->get_role());
    EXPECT_EQ(boost::none, cfg->get_distance());
    EXPECT_EQ(boost::none, cfg->get_buzzer());
}

TEST(trackable_object_view, t2t_no_alarm_items_are_walked_in_array_order)
{
    const auto view = from_server(full_trackable_object);
    std::vector<std::string> macs;
    // The walk returns true when no callback asked it to stop, which a callback does by returning
    // false.
    EXPECT_TRUE(view->get_tag_config().for_each_t2t_no_alarm_item(
        [&](const trackable_object::tag_config::t2t_no_alarm_item& _item) {
            // Every visit adds one entry, so a size of 2 means this is the third visited object.
            if (macs.size() == 2) {
                // The third object lacks "mac"; the number 5 was left out.
                EXPECT_EQ(core_error("\"t2t_no_alarm.mac\" is not a string!"), failure_of([&] { _item.get_mac(); }));
                // A placeholder records the visit, so the final comparison also proves that the
                // object without "mac" was passed on and not skipped.
                macs.push_back("-");
            } else {
                macs.push_back(_item.get_mac());
            }
            return true;
        }));
    EXPECT_EQ((std::vector<std::string>{"m1", "m2", "-"}), macs);

    int calls = 0;
    // The callback returns false on its second call, so the walk ends there, returns false itself
    // and never reaches the third object.
    EXPECT_FALSE(view->get_tag_config().for_each_t2t_no_alarm_item([&](const auto&) { return ++calls != 2; }));
    EXPECT_EQ(2, calls);

    const auto without = from_server(R"({"tag_config":{"t2t_no_alarm":null}})");
    calls = 0;
    // A null array is walked like an empty one: no calls, and true because nothing stopped it.
    EXPECT_TRUE(without->get_tag_config().for_each_t2t_no_alarm_item([&](const auto&) { return ++calls, true; }));
    EXPECT_EQ(0, calls);
}

json_notify notify(const std::string& _text)
{
    return json_notify(parse_json(_text));
}

TEST(trackable_object_view, a_notify_view_takes_its_object_from_plist_and_its_time_from_ts_and_ms)
{
    // The "updated_at" of 2001 inside "plist" is a decoy. The expected time is 1700000000 seconds,
    // 2023-11-14T22:13:20, plus 250 milliseconds.
    const trackable_object_impl view(notify(
        R"({"object":"TRACKABLE_OBJECT","action":"updated","ts":1700000000,"ms":250,
            "plist":{"uid":"to-1","updated_at":"2001-01-01T00:00:00.000Z"}})"));
    EXPECT_EQ("to-1", view.get_uid());
    EXPECT_EQ(timestamp(boost::string_view("2023-11-14T22:13:20.250Z")), view.get_updated_at());

    // "ms" may exceed 999 and carries over into the seconds: 20 s plus 1500 ms gives 21.500.
    const trackable_object_impl late(notify(R"({"ts":1700000000,"ms":1500,"plist":{}})"));
    EXPECT_EQ(timestamp(boost::string_view("2023-11-14T22:13:21.500Z")), late.get_updated_at());
}

TEST(trackable_object_view, a_notify_time_that_cannot_be_read_names_its_member)
{
    // When both members are missing the error names "ms", which fixes the order in which failures
    // are reported. The last row shows that "ts" and "updated_at" inside "plist" do not stand in
    // for a missing "ts" of the message.
    const struct
    {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"ms":1,"plist":{}})", "\"ts\" is not an unsigned int!"},
        {R"({"ts":-5,"ms":1,"plist":{}})", "\"ts\" is not an unsigned int!"},
        {R"({"ts":5,"ms":"1","plist":{}})", "\"ms\" is not an unsigned int!"},
        {R"({"plist":{}})", "\"ms\" is not an unsigned int!"},
        {R"({"ms":1,"plist":{"ts":5,"updated_at":"2001-01-01T00:00:00.000Z"}})", "\"ts\" is not an unsigned int!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Construction must succeed even though the time is unreadable; the error belongs to
        // get_updated_at() alone.
        const trackable_object_impl view(notify(c.json));
        EXPECT_EQ(core_error(c.message), failure_of([&] { view.get_updated_at(); }));
        EXPECT_EQ(core_error(c.message), failure_of([&] { view.get_updated_at(); }));
    }
}

TEST(trackable_object_view, a_notify_message_without_a_usable_plist)
{
    // A missing "plist" acts like an empty object: required members throw, optional ones are
    // empty. The time is still available from the message, as 1 * 1000 + 2 = 1002 ms.
    const trackable_object_impl without(notify(R"({"ts":1,"ms":2})"));
    EXPECT_EQ(core_error("\"uid\" is not a string!"), failure_of([&] { without.get_uid(); }));
    EXPECT_FALSE(without.get_node());
    EXPECT_EQ(boost::none, without.get_self_zone_uid());
    EXPECT_EQ(timestamp(std::chrono::milliseconds(1002)), without.get_updated_at());

    // An array in place of the object is different from a missing one. Looking up a member by name
    // fails in the JSON library, even for an optional member that would otherwise read as empty.
    const trackable_object_impl array(notify(R"({"ts":1,"ms":2,"plist":[1]})"));
    EXPECT_TRUE(fails_in_json_library([&] { array.get_uid(); }));
    EXPECT_TRUE(fails_in_json_library([&] { array.get_self_zone_uid(); }));

    // If the message itself is an array, the failure comes before any getter is called.
    EXPECT_TRUE(fails_in_json_library([] { trackable_object_impl view(notify("[1,2]")); }));
}

TEST(sublocation_view, optional_uids_read_as_empty_and_stay_so)
{
    for (const char* json : {R"({})", R"({"project_uid":null})", R"({"project_uid":17})"}) {
        SCOPED_TRACE(json);
        const sublocation_impl view(json_object(parse_json(json)));
        EXPECT_EQ(boost::none, view.get_project_uid());
        // The second call checks that an empty result stays empty once it has been read.
        EXPECT_EQ(boost::none, view.get_project_uid());
        EXPECT_EQ(boost::none, view.get_company_uid());
    }
    const sublocation_impl view(json_object(parse_json(R"({"project_uid":"p-1","company_uid":"c-1"})")));
    ASSERT_TRUE(view.get_project_uid());
    EXPECT_EQ("p-1", *view.get_project_uid());
    EXPECT_EQ(&*view.get_project_uid(), &*view.get_project_uid());
    EXPECT_EQ(boost::make_optional(std::string("c-1")), copied(view.get_company_uid()));
}

TEST(sublocation_view, reads_every_member)
{
    // Covers the lenient number members: "id" 12.7 is cut to 12, the offsets 1.9 and -1.9 to 1 and
    // -1, and the text "3" reads as empty.
    const sublocation_impl view(json_object(parse_json(R"({
        "uid": "sl-1", "updated_at": "1970-01-02 00:00:01", "name": "Hall", "project_name": "Plant",
        "project_uid": "p", "company_uid": "c", "location_uid": "l", "id": 12.7,
        "offset_x": 1.9, "offset_y": -1.9, "offset_z": "3"})")));
    EXPECT_EQ("sl-1", view.get_uid());
    // A timestamp with a blank instead of "T", no fraction and no zone is read as UTC: one day of
    // 86400 s plus 1 s is 86401000 ms.
    EXPECT_EQ(timestamp(std::chrono::milliseconds(86401000)), view.get_updated_at());
    EXPECT_EQ(boost::make_optional(std::string("Hall")), copied(view.get_name()));
    EXPECT_EQ(boost::make_optional(std::string("Plant")), copied(view.get_project_name()));
    EXPECT_EQ(boost::make_optional(std::string("l")), copied(view.get_location_uid()));
    EXPECT_EQ(boost::make_optional(12u), view.get_id());
    EXPECT_EQ(boost::make_optional(1), view.get_offset_x());
    EXPECT_EQ(boost::make_optional(-1), view.get_offset_y());
    EXPECT_EQ(boost::none, view.get_offset_z());
}

TEST(sublocation_view, required_members_and_range_errors)
{
    // Both values are numbers but out of range: -1 for an unsigned id and 3000000000 for an int,
    // which ends at 2147483647 where int has 32 bits. Such a value raises a JSON library error,
    // unlike a wrong kind or a missing member, which reads as empty.
    const sublocation_impl view(json_object(parse_json(R"({"id":-1,"offset_x":3000000000})")));
    EXPECT_EQ(core_error("\"uid\" is not a string!"), failure_of([&] { view.get_uid(); }));
    EXPECT_EQ(core_error("\"updated_at\" is not a string!"), failure_of([&] { view.get_updated_at(); }));
    EXPECT_TRUE(fails_in_json_library([&] { view.get_id(); }));
    EXPECT_TRUE(fails_in_json_library([&] { view.get_offset_x(); }));
    EXPECT_EQ(boost::none, view.get_offset_y());

    // The sublocation view follows the same notify rules: 10 * 1000 + 20 = 10020 ms.
    const sublocation_impl from_notify(notify(R"({"ts":10,"ms":20,"plist":{"uid":"sl-2"}})"));
    EXPECT_EQ("sl-2", from_notify.get_uid());
    EXPECT_EQ(timestamp(std::chrono::milliseconds(10020)), from_notify.get_updated_at());
}

}  // namespace
}  // namespace context_utils_test
