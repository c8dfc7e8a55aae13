/*
 * Exercises the zone, anchor and node views over JSON, from plain members to nested views and
 * arrays walked by callback. Tests build a view from a parsed object or a notify message and
 * compare getter results or the failure a getter raises. Array walks pass on only the items that
 * are objects, keep array order and stop once a callback returns false. Required members throw a
 * core error naming the member, optional ones read as empty, and some misfits, such as
 * out-of-range numbers, surface as errors of the JSON library instead.
 */
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "objects/node_impl.h"
#include "objects/qarn_anchor_impl.h"
#include "objects/zone_impl.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

using namespace orvix::libs::context_utils;
using objects::node_impl;
using objects::qarn_anchor_impl;
using objects::zone;
using objects::zone_impl;
using orvix::libs::core::timestamp;

// The arrays mix in items of the wrong kind (5, "skipped", 3) to show that they are left out, and
// the second trackable lacks "entered" so that its position and time getters fail.
const char* const full_zone = R"({
    "uid": "z-1", "project_uid": "p-1", "zone_id": 7, "name": "Dock", "sublocation_uid": "sl-1",
    "active": true, "shape": "polygon", "zone_type_name": "danger", "zone_alarm_level": 3,
    "sublocation_id": 4, "zone_type_id": 2, "default_allowed": false, "priority": -3,
    "updated_at": "2024-05-01T12:34:56.789Z", "trackable_object_uid": "to-1",
    "zone_geometry": {"radius": 5.5, "positions": [{"x": 1, "y": 2}, 5, {"x": 3.9, "y": -4.9}]},
    "trackables_in_zone": [
        {"uid": "to-1", "entered": {"x": 1.9, "y": 2, "z": 3, "time": "2024-05-01T10:00:00.000Z"}},
        "skipped",
        {"uid": "to-2"}
    ],
    "zone_exceptions": ["b", "a", 3], "zone_exceptions_groups": [],
    "user_params": {"max_occupancy": 12.5}
})";

// Builds the site-server form of the view. The result is often used as a temporary below, which
// works because it lives until the end of the full expression.
std::unique_ptr<zone_impl> zone_from(const std::string& _text)
{
    return std::make_unique<zone_impl>(json_object(parse_json(_text)));
}

TEST(zone_view, reads_every_member)
{
    const auto view = zone_from(full_zone);
    EXPECT_EQ("z-1", view->get_uid());
    EXPECT_EQ("p-1", view->get_project_uid());
    // "zone_id" and "sublocation_id" are optional, while "zone_type_id" and "zone_alarm_level" are
    // required and return plain numbers.
    EXPECT_EQ(boost::make_optional(7u), view->get_zone_id());
    EXPECT_EQ("Dock", view->get_name());
    EXPECT_EQ(boost::make_optional(std::string("sl-1")), copied(view->get_sublocation_uid()));
    EXPECT_TRUE(view->get_active());
    EXPECT_EQ("polygon", view->get_shape());
    EXPECT_EQ("danger", view->get_zone_type_name());
    EXPECT_EQ(3u, view->get_zone_alarm_level());
    EXPECT_EQ(boost::make_optional(4u), view->get_sublocation_id());
    EXPECT_EQ(2u, view->get_zone_type_id());
    EXPECT_FALSE(view->get_default_allowed());
    EXPECT_EQ(-3, view->get_priority());
    EXPECT_EQ(timestamp(boost::string_view("2024-05-01T12:34:56.789Z")), view->get_updated_at());
    EXPECT_EQ(boost::make_optional(std::string("to-1")), copied(view->get_trackable_object_uid()));
    EXPECT_EQ(boost::make_optional(5), view->get_zone_geometry().get_radius());
    // The input is "b", "a", 3: the strings come back sorted and the number is dropped.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), view->get_zone_exceptions());
    // An empty array is a valid value for this required member; only a missing or non-array value
    // throws, as member_conversions shows.
    EXPECT_TRUE(view->get_zone_exceptions_groups().empty());
    ASSERT_TRUE(view->get_user_params());
    EXPECT_EQ(boost::make_optional(12u), view->get_user_params()->get_max_occupancy());
}

TEST(zone_view, points_are_walked_in_array_order_skipping_other_kinds)
{
    const auto view = zone_from(full_zone);
    std::vector<std::pair<int, int>> points;
    EXPECT_TRUE(view->get_zone_geometry().for_each_point([&](const zone::point& _point) {
        points.emplace_back(_point.get_x(), _point.get_y());
        return true;
    }));
    // The 5 between the two points is skipped without ending the walk, and 3.9 and -4.9 are cut
    // toward zero to 3 and -4.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {3, -4}}), points);

    int calls = 0;
    // The callback refuses the first point, so the walk returns false after one call although a
    // second point follows.
    EXPECT_FALSE(view->get_zone_geometry().for_each_point([&](const zone::point&) { return ++calls, false; }));
    EXPECT_EQ(1, calls);

    calls = 0;
    // Without "positions" there is nothing to walk. The result is true, since true means only that
    // no callback stopped the walk.
    EXPECT_TRUE(zone_from(R"({"zone_geometry":{}})")->get_zone_geometry().for_each_point([&](const zone::point&) {
        return ++calls, true;
    }));
    EXPECT_EQ(0, calls);
}

TEST(zone_view, trackables_in_zone_read_where_and_when_they_entered)
{
    const auto view = zone_from(full_zone);
    std::vector<std::string> uids;
    EXPECT_TRUE(view->for_each_trackable_in_zone([&](const zone::trackable_in_zone& _trackable) {
        uids.push_back(_trackable.get_uid());
        // The uid was pushed just before, so a size of 1 marks the first trackable, the one that
        // has "entered".
        if (uids.size() == 1) {
            EXPECT_EQ(1, _trackable.get_x());
            EXPECT_EQ(2, _trackable.get_y());
            EXPECT_EQ(3, _trackable.get_z());
            EXPECT_EQ(timestamp(boost::string_view("2024-05-01T10:00:00.000Z")), _trackable.get_time());
        } else {
            // Without "entered" the four members fail under their dotted names.
            EXPECT_EQ(core_error("\"entered.x\" is not a number!"), failure_of([&] { _trackable.get_x(); }));
            EXPECT_EQ(core_error("\"entered.y\" is not a number!"), failure_of([&] { _trackable.get_y(); }));
            EXPECT_EQ(core_error("\"entered.z\" is not a number!"), failure_of([&] { _trackable.get_z(); }));
            EXPECT_EQ(core_error("\"entered.time\" is not a string!"), failure_of([&] { _trackable.get_time(); }));
        }
        return true;
    }));
    // Two uids from three array items: the string between the objects never reached the callback.
    EXPECT_EQ((std::vector<std::string>{"to-1", "to-2"}), uids);

    int calls = 0;
    EXPECT_FALSE(view->for_each_trackable_in_zone([&](const zone::trackable_in_zone&) { return ++calls, false; }));
    EXPECT_EQ(1, calls);

    calls = 0;
    EXPECT_TRUE(zone_from("{}")->for_each_trackable_in_zone([&](const zone::trackable_in_zone&) {
        return ++calls, true;
    }));
    EXPECT_EQ(0, calls);
}

TEST(zone_view, an_entered_time_or_member_that_cannot_be_read)
{
    // The first item has a time that is text but no date, and no uid. In the second, "entered" is
    // itself a string, so looking up a member inside it fails in the JSON library and not with a
    // message naming the member.
    const auto view = zone_from(R"({"trackables_in_zone":[
        {"entered": {"time": "late"}},
        {"entered": "here"}
    ]})");
    int index = 0;
    view->for_each_trackable_in_zone([&](const zone::trackable_in_zone& _trackable) {
        if (index++ == 0) {
            EXPECT_EQ(core_error("failed to parse timestamp: \"entered.time\""),
                      failure_of([&] { _trackable.get_time(); }));
            EXPECT_EQ(core_error("\"uid\" is not a string!"), failure_of([&] { _trackable.get_uid(); }));
        } else {
            EXPECT_TRUE(fails_in_json_library([&] { _trackable.get_x(); }));
            EXPECT_TRUE(fails_in_json_library([&] { _trackable.get_time(); }));
        }
        return true;
    });
    // The expectations above sit inside the callback and would pass unnoticed if it never ran, so
    // the number of visits is checked as well.
    EXPECT_EQ(2, index);
}

TEST(zone_view, member_conversions)
{
    // Each row pairs a JSON text with a getter and the failure it must raise, so core errors and
    // JSON library errors can share one table.
    const struct
    {
        const char* json;
        std::function<void(const zone&)> getter;
        failure expected;
    } cases[] = {
        {"{}", [](const zone& v) { v.get_zone_exceptions(); }, core_error("\"zone_exceptions\" is not an array!")},
        {R"({"zone_exceptions_groups":"a"})", [](const zone& v) { v.get_zone_exceptions_groups(); },
         core_error("\"zone_exceptions_groups\" is not an array!")},
        {R"({"priority":2.5})", [](const zone& v) { v.get_priority(); }, core_error("\"priority\" is not an int!")},
        {R"({"zone_alarm_level":-1})", [](const zone& v) { v.get_zone_alarm_level(); },
         core_error("\"zone_alarm_level\" is not an unsigned int!")},
        {R"({"zone_type_id":"2"})", [](const zone& v) { v.get_zone_type_id(); },
         core_error("\"zone_type_id\" is not an unsigned int!")},
        {"{}", [](const zone& v) { v.get_zone_geometry(); }, core_error("\"zone_geometry\" is not an object!")},
        {"{}", [](const zone& v) { v.get_active(); }, core_error("\"active\" is not a bool!")},
        {R"({"zone_geometry":{"radius":3000000000}})", [](const zone& v) { v.get_zone_geometry().get_radius(); },
         failure{failure::kind::json, ""}},
        {R"({"user_params":{"max_occupancy":-1}})",
         [](const zone& v) { v.get_user_params()->get_max_occupancy(); }, failure{failure::kind::json, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto view = zone_from(c.json);
        failure result = failure_of([&] { c.getter(*view); });
        // For errors from the JSON library only the kind is compared, which keeps the test
        // independent of that library's wording. Core errors must match in text too, and again on
        // a second call.
        if (c.expected.m_kind == failure::kind::json) {
            EXPECT_EQ(failure::kind::json, result.m_kind) << result;
        } else {
            EXPECT_EQ(c.expected, result);
            EXPECT_EQ(c.expected, failure_of([&] { c.getter(*view); }));
        }
    }

    // "priority" accepts a whole number written as 2.0 but rejects 2.5 in the table above, whereas
    // coordinates and the radius are simply truncated.
    EXPECT_EQ(2, zone_from(R"({"priority":2.0})")->get_priority());
    EXPECT_EQ(boost::none, zone_from("{}")->get_zone_id());
    // Text is not converted to a number; as "zone_id" is optional, the result is empty where
    // "zone_type_id" would throw.
    EXPECT_EQ(boost::none, zone_from(R"({"zone_id":"7"})")->get_zone_id());
    EXPECT_FALSE(zone_from(R"({"user_params":[]})")->get_user_params());
}

TEST(zone_view, zone_exceptions_are_sorted_strings)
{
    using strings = std::vector<std::string>;
    EXPECT_EQ((strings{"a", "b"}), zone_from(R"({"zone_exceptions":["b","a"]})")->get_zone_exceptions());
    EXPECT_EQ(strings{}, zone_from(R"({"zone_exceptions":[]})")->get_zone_exceptions());
    // A non-string item is dropped without failing the whole list.
    EXPECT_EQ((strings{"a"}), zone_from(R"({"zone_exceptions":["a",3]})")->get_zone_exceptions());
}

TEST(zone_view, a_notify_view_takes_its_time_from_the_message)
{
    // The "updated_at" in "plist" is no date, so reading it would fail. The time comes from the
    // message: 60 * 1000 + 250 = 60250 ms.
    const zone_impl view(json_notify(parse_json(R"({"ts":60,"ms":250,"plist":{"uid":"z","updated_at":"x"}})")));
    EXPECT_EQ("z", view.get_uid());
    EXPECT_EQ(timestamp(std::chrono::milliseconds(60250)), view.get_updated_at());
}

TEST(qarn_anchor_view, reads_its_members_and_nested_views)
{
    // The node leaves out "node_id", so that one getter can be seen failing while its neighbours
    // still work.
    const qarn_anchor_impl view(json_object(parse_json(R"({
        "uid": "a-1", "name": "Anchor", "sublocation_uid": "sl", "project_uid": "p", "company_uid": "c",
        "updated_at": "2024-05-01T00:00:00.000Z",
        "node": {"responsive": false, "mac_address": "m"},
        "position": {"x": 1.5, "y": 2, "z": -3.5, "sl_id": "ignored"}})")));
    EXPECT_EQ("a-1", view.get_uid());
    EXPECT_EQ("Anchor", view.get_name());
    EXPECT_EQ("sl", view.get_sublocation_uid());
    EXPECT_EQ("p", view.get_project_uid());
    EXPECT_EQ("c", view.get_company_uid());
    EXPECT_EQ(timestamp(boost::string_view("2024-05-01T00:00:00.000Z")), view.get_updated_at());
    ASSERT_TRUE(view.get_node());
    EXPECT_FALSE(view.get_node()->get_responsive());
    EXPECT_EQ("m", view.get_node()->get_mac_address());
    EXPECT_EQ(core_error("\"node_id\" is not an unsigned int!"), failure_of([&] { view.get_node()->get_node_id(); }));
    ASSERT_TRUE(view.get_position());
    EXPECT_EQ(1, view.get_position()->get_x());
    EXPECT_EQ(2, view.get_position()->get_y());
    // Truncation toward zero again: -3.5 gives -3, not -4.
    EXPECT_EQ(-3, view.get_position()->get_z());

    // Missing nested objects give empty views, but "sublocation_uid" is required for an anchor,
    // unlike for a zone, where it is optional.
    const qarn_anchor_impl bare(json_object(parse_json("{}")));
    EXPECT_FALSE(bare.get_node());
    EXPECT_FALSE(bare.get_position());
    EXPECT_EQ(core_error("\"sublocation_uid\" is not a string!"), failure_of([&] { bare.get_sublocation_uid(); }));
}

TEST(node_view, status_is_optional_and_ext_pow_required)
{
    const node_impl without(json_object(parse_json(R"({"uid":"n-1","mac_address":"m"})")));
    EXPECT_EQ("n-1", without.get_uid());
    EXPECT_EQ("m", without.get_mac_address());
    EXPECT_FALSE(without.get_status());

    // An empty "status" object is not the same as a missing one: the nested view exists, and the
    // error appears only when its required "ext_pow" is read.
    const node_impl empty_status(json_object(parse_json(R"({"status":{}})")));
    ASSERT_TRUE(empty_status.get_status());
    EXPECT_EQ(core_error("\"ext_pow\" is not a bool!"), failure_of([&] { empty_status.get_status()->get_ext_pow(); }));
    EXPECT_EQ(core_error("\"mac_address\" is not a string!"), failure_of([&] { empty_status.get_mac_address(); }));

    // "ms" of 0 is a valid value, so the time is exactly 5 * 1000 ms.
    const node_impl powered(json_notify(parse_json(R"({"ts":5,"ms":0,"plist":{"status":{"ext_pow":true}}})")));
    EXPECT_TRUE(powered.get_status()->get_ext_pow());
    EXPECT_EQ(timestamp(std::chrono::milliseconds(5000)), powered.get_updated_at());
}

}  // namespace
}  // namespace context_utils_test
