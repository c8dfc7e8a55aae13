/*
 * Feeds small JSON texts to the position, alarm, zone, trackable object, association and group
 * parsers and checks what each getter returns or how it fails. A text goes through parse_json, a
 * parser is built on the resulting Json::Value, and getters then pull out single members, so one
 * bad member leaves the others readable. Failures come in three sorts: the position parser's own
 * checks give a core error, the other parsers' checks give a logic error, and a value that passes
 * such a check but cannot be converted fails inside the JSON library. Each message is declared
 * before the parser built on it and so outlives it.
 */
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "parsers/alarm_impl.h"
#include "parsers/pos_impl.h"
#include "parsers/trackable_object_association_impl.h"
#include "parsers/trackable_object_groups_impl.h"
#include "parsers/trackable_object_impl.h"
#include "parsers/zone_impl.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

namespace parsers = orvix::libs::context_utils::parsers;
using orvix::libs::core::timestamp;

// Copies any range the parsers return into owned strings, so that it can be compared with a plain
// vector. The elements are read while the vector is being built, so a failure in converting an
// element to text comes out of this call.
template <typename Range>
std::vector<std::string> texts(const Range& _range)
{
    return std::vector<std::string>(_range.begin(), _range.end());
}

// ---- position messages

TEST(pos_parser, reads_a_position_message)
{
    // The fractions are chosen to show the rounding rule: 7.9 must read as 7 and -7.9 as -7.
    // Cutting toward zero gives both, whereas rounding down would give -8 for y.
    const Json::Value message = parse_json(R"({"tk_uid":"to-1","ts":"2024-03-01T12:34:56.789Z",
        "data":{"x":7.9,"y":-7.9,"z":3,"type":"uwb","sl_uid":"sl-1","fom":12,"mac":"AA"}})");
    // The message has to outlive the parser, because the texts the getters hand back point into
    // it. The pointer comparison at the end of the test would fail if the parser kept a copy of
    // its own.
    parsers::pos_impl pos(message);
    EXPECT_EQ("to-1", pos.get_trackable_uid());
    EXPECT_EQ(timestamp(boost::string_view("2024-03-01T12:34:56.789Z")), pos.get_ts());
    EXPECT_EQ(7, pos.get_x());
    EXPECT_EQ(-7, pos.get_y());
    EXPECT_EQ(3, pos.get_z());
    EXPECT_EQ("uwb", pos.get_type());
    EXPECT_EQ("sl-1", pos.get_sublocation_uid());
    EXPECT_EQ(12u, pos.get_fom());
    EXPECT_EQ("AA", pos.get_mac());
    // Texts are views into the message itself.
    EXPECT_EQ(message["tk_uid"].asCString(), pos.get_trackable_uid().data());
}

// One message makes all nine getters fail: tk_uid and ts hold numbers, data.fom is negative, and
// the remaining members are missing. A missing member and one of the wrong type give the same kind
// of message. The valid top-level fom of 12 is a decoy, since fom must be read from data.
TEST(pos_parser, each_member_that_cannot_be_read_has_its_own_message)
{
    const Json::Value message = parse_json(R"({"tk_uid":5,"ts":7,"fom":12,"data":{"fom":-1}})");
    parsers::pos_impl pos(message);
    // Each row pairs a getter call with the text it must fail with. The lambdas only refer to pos
    // here and run later in the loop, so pos must stay alive until the loop ends.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { pos.get_trackable_uid(); }, "context-utils: pos: tk_uid is not a string!"},
        {[&] { pos.get_ts(); }, "context-utils: pos: ts is not a string!"},
        {[&] { pos.get_x(); }, "context-utils: pos: data.x is not a number!"},
        {[&] { pos.get_y(); }, "context-utils: pos: data.y is not a number!"},
        {[&] { pos.get_z(); }, "context-utils: pos: data.z is not a number!"},
        {[&] { pos.get_type(); }, "context-utils: pos: data.type is not a string!"},
        {[&] { pos.get_sublocation_uid(); }, "context-utils: pos: data.sl_uid is not a string!"},
        {[&] { pos.get_fom(); }, "context-utils: pos: data.fom is not an uint!"},
        {[&] { pos.get_mac(); }, "context-utils: pos: data.mac is not a string!"},
    };
    // Position failures are compared as core errors, unlike those of the other parsers in these
    // tests, which are logic errors. A caller that tells the two apart depends on this difference.
    for (const auto& c : cases) {
        EXPECT_EQ(core_error(c.second), failure_of(c.first));
    }

    // Without "data" every data member fails with its own message too.
    const Json::Value without_data = parse_json(R"({"fom":12})");
    // The top-level fom is present again, so this fails if the getter ever falls back to it when
    // data is missing.
    parsers::pos_impl bare(without_data);
    EXPECT_EQ(core_error("context-utils: pos: data.fom is not an uint!"), failure_of([&] { bare.get_fom(); }));
    EXPECT_EQ(core_error("context-utils: pos: data.mac is not a string!"), failure_of([&] { bare.get_mac(); }));

    // When data is a string, looking up x inside it is refused by the JSON library before the
    // parser's own check for a number can answer. The failure therefore lacks the parser's
    // message, unlike the case of a missing data.
    const Json::Value string_data = parse_json(R"({"data":"x"})");
    parsers::pos_impl wrong(string_data);
    EXPECT_TRUE(fails_in_json_library([&] { wrong.get_x(); }));

    // 3000000000 is a number, so the check behind "is not a number" lets it through. It is above
    // 2147483647, the largest 32-bit int, so the conversion fails in the JSON library instead of
    // wrapping to a negative coordinate.
    const Json::Value big = parse_json(R"({"data":{"x":3000000000}})");
    parsers::pos_impl far(big);
    EXPECT_TRUE(fails_in_json_library([&] { far.get_x(); }));
}

// The text "abc" is a string, so the parser's type check passes and the timestamp type raises the
// error. Its message quotes the bad text and carries no parser prefix, so it differs from the one
// for a ts that is not a string.
TEST(pos_parser, a_time_text_the_timestamp_cannot_read_fails_with_its_own_exception)
{
    const Json::Value message = parse_json(R"({"ts":"abc"})");
    parsers::pos_impl pos(message);
    EXPECT_EQ(core_error("timestamp: \"abc\" is invalid!"), failure_of([&] { pos.get_ts(); }));
}

// ---- alarms

TEST(alarm_parser, reads_a_site_server_alarm)
{
    // The three coordinates cover three cases: 2.0 has no fraction and reads as 2, 1.5 has one and
    // reads as none, and the text "3" is not a number and reads as none. Alarm coordinates are
    // thus not cut to whole numbers as position coordinates are.
    const Json::Value object = parse_json(R"({"uid":"al-1","mac_address":"m","alarm_name":"zone",
        "additional_info":{"text":"entered","zone_alarm_level":-1,"zone_violation_type":"in","zone_uid":"z"},
        "ts":"1970-01-01T00:01:05.006Z","sublocation_uid":"sl","x":2.0,"y":1.5,"z":"3","obj_uid":"to"})");
    // With boost::none there is no surrounding notify message, so the time must come from the
    // alarm's own ts text.
    parsers::alarm_impl alarm(object, boost::none);
    EXPECT_EQ("al-1", alarm.get_uid());
    EXPECT_EQ("m", alarm.get_mac_address());
    EXPECT_EQ("zone", alarm.get_alarm_name());
    EXPECT_EQ("entered", alarm.get_text());
    // A level of -1 is accepted and wraps to the largest 32-bit unsigned value, 2^32 - 1 =
    // 4294967295. It is neither refused nor read as none.
    EXPECT_EQ(boost::make_optional(4294967295u), alarm.get_zone_alarm_level());
    EXPECT_EQ(boost::make_optional(std::string("in")), alarm.get_zone_violation_type());
    EXPECT_EQ(boost::make_optional(std::string("z")), alarm.get_zone_uid());
    // The time is split into whole seconds and the milliseconds left over: 00:01:05.006 after the
    // epoch is 60 + 5 = 65 seconds and 6 milliseconds.
    EXPECT_EQ(65u, alarm.get_ts());
    EXPECT_EQ(6u, alarm.get_ms());
    EXPECT_EQ(boost::make_optional(std::string("sl")), alarm.get_sublocation_uid());
    EXPECT_EQ(boost::make_optional(2), alarm.get_x());
    EXPECT_EQ(boost::none, alarm.get_y());
    EXPECT_EQ(boost::none, alarm.get_z());
    EXPECT_EQ("to", alarm.get_obj_uid());
}

// Separates required members, whose getters fail when the member is absent, from the optional zone
// details, which read as none. The ts here is a string but lacks the fraction and the closing Z,
// so it passes the type check and fails as a timestamp. The seconds and milliseconds getters both
// report that same failure.
TEST(alarm_parser, failures_and_absent_members)
{
    const Json::Value object = parse_json(R"({"ts":"1970-01-01T00:01:05"})");
    parsers::alarm_impl alarm(object, boost::none);
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { alarm.get_uid(); }, "context-utils: uid is not a string!"},
        {[&] { alarm.get_mac_address(); }, "context-utils: mac_address is not a string!"},
        {[&] { alarm.get_alarm_name(); }, "context-utils: alarm_name is not a string!"},
        {[&] { alarm.get_text(); }, "context-utils: additional_info.text is not a string!"},
        {[&] { alarm.get_obj_uid(); }, "context-utils: obj_uid is not a string!"},
        {[&] { alarm.get_ts(); }, "context-utils: failed to parse timestamp: \"ts\""},
        {[&] { alarm.get_ms(); }, "context-utils: failed to parse timestamp: \"ts\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logic_error(c.second), failure_of(c.first));
    }
    // additional_info is missing altogether. That makes get_text fail in the table above, yet
    // these three getters on the same parent must quietly return none.
    EXPECT_EQ(boost::none, alarm.get_zone_alarm_level());
    EXPECT_EQ(boost::none, alarm.get_zone_violation_type());
    EXPECT_EQ(boost::none, alarm.get_zone_uid());

    // A ts that is a number is reported by the type check, with a different message from that of a
    // text which cannot be parsed.
    const Json::Value numeric_ts = parse_json(R"({"ts":65})");
    parsers::alarm_impl numeric(numeric_ts, boost::none);
    EXPECT_EQ(logic_error("context-utils: ts is not a string!"), failure_of([&] { numeric.get_ts(); }));
}

TEST(alarm_parser, with_a_notify_message_the_time_comes_from_it)
{
    // The object carries a valid time of its own, 65 seconds and 6 milliseconds. Expecting 60 and
    // 250 therefore proves that the notify message wins over it.
    const Json::Value object = parse_json(R"({"ts":"1970-01-01T00:01:05.006Z"})");
    const Json::Value notify = parse_json(R"({"ts":60,"ms":250})");
    parsers::alarm_impl alarm(object, boost::optional<const Json::Value&>(notify));
    EXPECT_EQ(60u, alarm.get_ts());
    EXPECT_EQ(250u, alarm.get_ms());

    // A malformed time in the notify message is an error, even though the object still holds a
    // readable one: there is no fallback. The text "60" is not converted, and 1.5 is not cut to 1.
    const Json::Value bad = parse_json(R"({"ts":"60","ms":1.5})");
    parsers::alarm_impl failing(object, boost::optional<const Json::Value&>(bad));
    EXPECT_EQ(logic_error("context-utils: ts is not an int!"), failure_of([&] { failing.get_ts(); }));
    EXPECT_EQ(logic_error("context-utils: ms is not an int!"), failure_of([&] { failing.get_ms(); }));
}

// ---- zones

const char* const zone_object = R"({
    "uid": "z-1", "project_uid": "p", "name": "Dock", "sublocation_uid": 5, "active": true, "shape": "circle",
    "zone_type_name": "t", "zone_alarm_level": 2, "default_allowed": false, "priority": -1,
    "updated_at": "1970-01-01T00:01:05.006Z", "trackable_object_uid": "to",
    "zone_geometry": {"radius": 4.8, "positions": [{"x": 1, "y": 2.7}, {"x": 3, "y": 4}]},
    "zone_exceptions": ["b", "a", 3, null, true], "zone_exceptions_groups": ["g"],
    "trackables_in_zone": [{"uid": "to-1", "entered": {"x": 1, "y": 2, "z": 3, "time": "1970-01-01T00:00:01.000Z"}},
                           {"uid": "to-2"}]
})";

TEST(zone_parser, reads_a_site_server_zone)
{
    const Json::Value object = parse_json(zone_object);
    parsers::zone_impl zone(object, boost::none);
    EXPECT_EQ("z-1", zone.get_uid());
    EXPECT_EQ("p", zone.get_project_uid());
    EXPECT_EQ("Dock", zone.get_name());
    // The message has the number 5 here. An optional text member of the wrong type reads as none
    // and is not turned into "5", in contrast to the elements of zone_exceptions below.
    EXPECT_EQ(boost::none, zone.get_sublocation_uid());
    EXPECT_TRUE(zone.get_active());
    EXPECT_EQ("circle", zone.get_shape());
    EXPECT_EQ("t", zone.get_zone_type_name());
    EXPECT_EQ(2u, zone.get_zone_alarm_level());
    EXPECT_FALSE(zone.get_default_allowed());
    EXPECT_EQ(-1, zone.get_priority());
    // Without a notify message a zone takes its time from updated_at, where an alarm uses ts. Both
    // split it in the same way.
    EXPECT_EQ(65u, zone.get_ts());
    EXPECT_EQ(6u, zone.get_ms());
    EXPECT_EQ(boost::make_optional(std::string("to")), zone.get_trackable_object_uid());
    // The radius 4.8 is cut to 4, so a fraction does not make this optional number read as none as
    // it does for an alarm's coordinates.
    EXPECT_EQ(boost::make_optional(4), zone.get_radius());
    // In array order, unsorted, every element converted to text.
    EXPECT_EQ((std::vector<std::string>{"b", "a", "3", "", "true"}), texts(zone.get_zone_exceptions()));
    EXPECT_EQ((std::vector<std::string>{"g"}), texts(zone.get_zone_exceptions_groups()));

    // A callback that returns true asks for the next element, and the walk itself returns true
    // when no callback stopped it. The second point's 2.7 would show rounding: it must arrive as
    // 2.
    std::vector<std::pair<int, int>> points;
    EXPECT_TRUE(zone.for_each_point([&](parsers::zone::point& _point) {
        points.emplace_back(_point.get_x(), _point.get_y());
        return true;
    }));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {3, 4}}), points);

    // Returning false ends the walk at once and becomes its result. Only to-1 may be visited; to-2
    // has no "entered" member, so reading its position would fail.
    std::vector<std::string> uids;
    EXPECT_FALSE(zone.for_each_trackable_in_zone([&](parsers::zone::trackable_in_zone& _trackable) {
        uids.push_back(_trackable.get_uid());
        EXPECT_EQ(1, _trackable.get_x());
        EXPECT_EQ(3, _trackable.get_z());
        EXPECT_EQ(timestamp(std::chrono::milliseconds(1000)), _trackable.get_time());
        return false;
    }));
    EXPECT_EQ((std::vector<std::string>{"to-1"}), uids);
}

TEST(zone_parser, a_notify_zone_takes_its_time_from_the_message)
{
    // The shared zone text has an updated_at of 65.006 seconds, so the values 60 and 250 can only
    // come from the notify message.
    const Json::Value object = parse_json(zone_object);
    const Json::Value notify = parse_json(R"({"ts":60,"ms":250})");
    parsers::zone_impl zone(object, boost::optional<const Json::Value&>(notify));
    EXPECT_EQ(60u, zone.get_ts());
    EXPECT_EQ(250u, zone.get_ms());

    // A negative ts and a missing ms fail with the same wording. Zones demand an unsigned value
    // and put the member name in quotes, whereas the alarm parser says "not an int" without
    // quotes, so the expected texts cannot be shared between the two.
    const Json::Value bad_notify = parse_json(R"({"ts":-1})");
    parsers::zone_impl bad(object, boost::optional<const Json::Value&>(bad_notify));
    EXPECT_EQ(logic_error("context-utils: \"ts\" is not an uint!"), failure_of([&] { bad.get_ts(); }));
    EXPECT_EQ(logic_error("context-utils: \"ms\" is not an uint!"), failure_of([&] { bad.get_ms(); }));
}

// Shows which parts of a zone may be missing. Without geometry there is no radius and the walk
// over points is empty but succeeds, while missing exception lists, uid and active flag are
// errors. The priority 2.5 is refused rather than cut to 2, and "1970" is a string that does not
// parse as a time.
TEST(zone_parser, a_bare_zone)
{
    const Json::Value object = parse_json(R"({"priority":2.5,"updated_at":"1970","trackables_in_zone":[{}]})");
    parsers::zone_impl zone(object, boost::none);
    EXPECT_EQ(boost::none, zone.get_radius());
    int calls = 0;
    // The comma expression counts the call and then returns true, so a visited point would show up
    // in the count without ending the walk.
    EXPECT_TRUE(zone.for_each_point([&](parsers::zone::point&) { return ++calls, true; }));
    EXPECT_EQ(0, calls);
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { zone.get_zone_exceptions(); }, "context-utils: zone_exceptions is not an array!"},
        {[&] { zone.get_zone_exceptions_groups(); }, "context-utils: zone_exceptions_groups is not an array!"},
        {[&] { zone.get_priority(); }, "context-utils: \"priority\" is not an int!"},
        {[&] { zone.get_uid(); }, "context-utils: \"uid\" is not a string!"},
        {[&] { zone.get_active(); }, "context-utils: \"active\" is not a bool!"},
        {[&] { zone.get_ts(); }, "context-utils: failed to parse timestamp: \"updated_at\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logic_error(c.second), failure_of(c.first));
    }
    // The single element is an empty object. It is still handed to the callback, and the failure
    // appears only when one of its members is read; the message names the path below the element,
    // such as entered.x.
    zone.for_each_trackable_in_zone([&](parsers::zone::trackable_in_zone& _trackable) {
        EXPECT_EQ(logic_error("context-utils: \"entered.x\" is not a number!"),
                  failure_of([&] { _trackable.get_x(); }));
        EXPECT_EQ(logic_error("context-utils: \"entered.time\" is not a string!"),
                  failure_of([&] { _trackable.get_time(); }));
        return true;
    });

    // The outer value is an array, so the getter's own check is satisfied. The element is an array
    // too and has no text form, so converting it fails in the JSON library. The lambda includes
    // the copy made by texts so that this conversion really takes place.
    const Json::Value nested = parse_json(R"({"zone_exceptions":[["x"]]})");
    parsers::zone_impl nested_zone(nested, boost::none);
    EXPECT_TRUE(fails_in_json_library([&] { texts(nested_zone.get_zone_exceptions()); }));
}

// ---- trackable objects

TEST(trackable_object_parser, reads_a_site_server_object)
{
    // The numbers follow different rules within one message. The position x of 1.5 is cut to 1 and
    // default_height 170.9 to 170. In t2t_cfg the distance 12.7 is cut to 12, but a delay of 12.5
    // reads as none and an angle of -1 wraps to 4294967295. The sublocation comes from sl_id here,
    // not sl_uid as in position messages.
    const Json::Value object = parse_json(R"({"uid":"to-1","name":"n","node":{"responsive":true,"mac_address":"m"},
        "project_uid":"p","position":{"sl_id":"sl","x":1.5,"y":-2,"z":"3"},
        "updated_at":"1970-01-01T00:01:05.006Z","self_zone_uid":"z","groups":["g2","g1"],"default_height":170.9,
        "type":"t","category":"c",
        "tag_config":{"stationary":true,"t2t_no_alarm":["m2","m1"],
                      "t2t_cfg":{"role":"r","distance":12.7,"delay":12.5,"angle":-1,"buzzer":true}}})");
    parsers::trackable_object_impl trackable(object, boost::none);
    EXPECT_EQ("to-1", trackable.get_uid());
    EXPECT_EQ("n", trackable.get_name());
    EXPECT_EQ(boost::make_optional(true), trackable.get_responsive());
    EXPECT_EQ(boost::make_optional(std::string("m")), trackable.get_mac_address());
    EXPECT_EQ("p", trackable.get_project_uid());
    EXPECT_EQ(boost::make_optional(std::string("sl")), trackable.get_sublocation_uid());
    EXPECT_EQ(boost::make_optional(1), trackable.get_x());
    EXPECT_EQ(boost::make_optional(-2), trackable.get_y());
    EXPECT_EQ(boost::none, trackable.get_z());
    EXPECT_EQ(65u, trackable.get_ts());
    EXPECT_EQ(6u, trackable.get_ms());
    EXPECT_EQ(boost::make_optional(std::string("z")), trackable.get_self_zone_uid());
    // This stops the test when the optional is empty, because the next line dereferences it. The
    // same guard stands before the other dereferences below.
    ASSERT_TRUE(trackable.get_groups());
    EXPECT_EQ((std::vector<std::string>{"g2", "g1"}), texts(*trackable.get_groups()));
    EXPECT_EQ(170, trackable.get_default_height());
    EXPECT_EQ("t", trackable.get_type());
    EXPECT_EQ("c", trackable.get_category());

    auto& tag_config = trackable.get_tag_config();
    EXPECT_TRUE(tag_config.get_stationary());
    ASSERT_TRUE(tag_config.get_t2t_no_alarm());
    EXPECT_EQ((std::vector<std::string>{"m2", "m1"}), texts(*tag_config.get_t2t_no_alarm()));
    auto cfg = tag_config.get_t2t_cfg();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(boost::make_optional(std::string("r")), cfg->get_role());
    EXPECT_EQ(boost::make_optional(12u), cfg->get_distance());
    EXPECT_EQ(boost::none, cfg->get_delay());
    EXPECT_EQ(boost::make_optional(4294967295u), cfg->get_angle());
    EXPECT_EQ(boost::make_optional(true), cfg->get_buzzer());
    EXPECT_EQ(boost::none, cfg->get_haptic());
    EXPECT_EQ(boost::none, cfg->get_pin());
}

TEST(trackable_object_parser, an_object_without_tag_config)
{
    // groups is an object rather than an array and must read as absent, not as an empty list.
    // There is no tag_config, yet the getter still returns something usable: its optional members
    // are empty, and only the required stationary flag fails.
    const Json::Value object = parse_json(R"({"groups":{}})");
    const Json::Value notify = parse_json(R"({"ts":10,"ms":20})");
    parsers::trackable_object_impl trackable(object, boost::optional<const Json::Value&>(notify));
    EXPECT_FALSE(trackable.get_tag_config().get_t2t_cfg());
    EXPECT_FALSE(trackable.get_tag_config().get_t2t_no_alarm());
    EXPECT_EQ(logic_error("context-utils: \"stationary\" is not a bool!"),
              failure_of([&] { trackable.get_tag_config().get_stationary(); }));
    EXPECT_FALSE(trackable.get_groups());
    EXPECT_EQ(boost::none, trackable.get_responsive());
    EXPECT_EQ(10u, trackable.get_ts());
    EXPECT_EQ(20u, trackable.get_ms());
    EXPECT_EQ(logic_error("context-utils: \"default_height\" is not a number!"),
              failure_of([&] { trackable.get_default_height(); }));

    // A tag_config that is a string already breaks the construction of the parser, not a later
    // getter. That is why the parser is built inside the lambda, where failure_of style checks can
    // catch the exception.
    const Json::Value wrong = parse_json(R"({"tag_config":"x"})");
    EXPECT_TRUE(fails_in_json_library([&] { parsers::trackable_object_impl made(wrong, boost::none); }));
}

// A site-server time whose milliseconds carry it past the last second of the
// parsers' whole-second count is refused, not read as a time in 1970.
TEST(trackable_object_parser, a_time_past_the_whole_second_range_is_refused)
{
    // 06:28:15 on that day is second 4294967295, the largest 32-bit unsigned value. The digits
    // after the point count as milliseconds: .1000 is 1000 ms, which carries one second to
    // 4294967296 and would wrap to 0, and .999999 is 999999 ms, which carries 999 seconds.
    for (const char* updated_at : {"2106-02-07T06:28:15.999999Z", "2106-02-07T06:28:15.1000Z"}) {
        SCOPED_TRACE(updated_at);
        Json::Value object = parse_json(R"({"uid":"to-1"})");
        object["updated_at"] = updated_at;
        parsers::trackable_object_impl trackable(object, boost::none);
        EXPECT_EQ(logic_error("context-utils: failed to parse timestamp: \"updated_at\""),
                  failure_of([&] { trackable.get_ts(); }));
        // The same object is read as a zone, since both parsers take their time from updated_at
        // and must refuse it with the same message.
        parsers::zone_impl zone(object, boost::none);
        EXPECT_EQ(logic_error("context-utils: failed to parse timestamp: \"updated_at\""),
                  failure_of([&] { zone.get_ts(); }));
    }
}

// ---- associations

TEST(trackable_object_association_parser, reads_a_notify_message)
{
    // The parser gets the plist for the association's own members and the whole message for the
    // time. The two time members are joined into one value: 1700000000 * 1000 + 250 =
    // 1700000000250 milliseconds.
    const Json::Value notify = parse_json(R"({"ts":1700000000,"ms":250,"plist":{"project_uid":"p","mac_address":"m",
        "trob_uid":"to","created_at":"2024-03-01T12:34:56.789Z","removed_at":"2040-01-01T00:00:00.000Z"}})");
    parsers::trackable_object_association_impl association(notify["plist"], notify);
    EXPECT_EQ(timestamp(std::chrono::milliseconds(1700000000250)), association.get_ts());
    EXPECT_EQ("p", association.get_project_uid());
    EXPECT_EQ("m", association.get_mac_address());
    EXPECT_EQ("to", association.get_trackable_object_uid());
    EXPECT_EQ(timestamp(boost::string_view("2024-03-01T12:34:56.789Z")), association.get_created_at());
    EXPECT_EQ(boost::make_optional(timestamp(boost::string_view("2040-01-01T00:00:00.000Z"))),
              association.get_removed_at());

    // The last second of the year 9999 stands for an association that has not ended, so it reads
    // as none. An ordinary future date such as the one in 2040 above is still returned as a time.
    const Json::Value endless = parse_json(R"({"plist":{"removed_at":"9999-12-31T23:59:59.000Z"}})");
    parsers::trackable_object_association_impl open(endless["plist"], endless);
    EXPECT_EQ(boost::none, open.get_removed_at());
}

TEST(trackable_object_association_parser, failures)
{
    // ts is the text "1" and is not converted. The two dates are strings and so reach the
    // timestamp parsing, which rejects them; bad dates are reported under the member's name
    // instead of the timestamp's own message.
    const Json::Value notify = parse_json(R"({"ts":"1","ms":1,"plist":{"created_at":"2024","removed_at":"x"}})");
    parsers::trackable_object_association_impl association(notify["plist"], notify);
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { association.get_ts(); }, "context-utils: ts is not an int!"},
        {[&] { association.get_project_uid(); }, "context-utils: project_uid is not a string!"},
        {[&] { association.get_mac_address(); }, "context-utils: mac_address is not a string!"},
        {[&] { association.get_trackable_object_uid(); }, "context-utils: trob_uid is not a string!"},
        {[&] { association.get_created_at(); }, "context-utils: failed to parse timestamp: \"created_at\""},
        {[&] { association.get_removed_at(); }, "context-utils: failed to parse timestamp: \"removed_at\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logic_error(c.second), failure_of(c.first));
    }

    // Absent dates fail the string check, and that includes removed_at: only the far-future date
    // means "not removed", a missing one is an error. The ms of -1 is an int, so the parser's
    // check accepts it and the failure comes from the JSON library.
    const Json::Value bare = parse_json(R"({"ts":1,"ms":-1,"plist":{}})");
    parsers::trackable_object_association_impl empty(bare["plist"], bare);
    EXPECT_EQ(logic_error("context-utils: created_at is not a string!"), failure_of([&] { empty.get_created_at(); }));
    EXPECT_EQ(logic_error("context-utils: removed_at is not a string!"), failure_of([&] { empty.get_removed_at(); }));
    EXPECT_TRUE(fails_in_json_library([&] { empty.get_ts(); }));

    // There is no plist here. Indexing a const Json::Value by an absent name yields a null value,
    // which is enough to build the parser, because get_ts reads only the whole message.
    const Json::Value no_ms = parse_json(R"({"ts":1})");
    parsers::trackable_object_association_impl without_ms(no_ms["plist"], no_ms);
    EXPECT_EQ(logic_error("context-utils: ms is not an int!"), failure_of([&] { without_ms.get_ts(); }));
}

// ---- groups

using group_calls = std::vector<std::pair<std::string, std::string>>;

TEST(trackable_object_groups_parser, walks_added_and_removed_groups_by_uid)
{
    // The members are deliberately out of order. JsonCpp keeps object members sorted by name, so
    // the walk sees a, b, g0, g1, g2. Each name is the group's uid. Actions must match exactly:
    // the lower-case "add_group" of g0 puts it in neither walk.
    const Json::Value notify = parse_json(R"({"ts":5,"ms":6,"project_uid":"p","plist":{
        "g2": {"action": "REMOVE_GROUP", "trackableObject": "t1"},
        "g1": {"action": "ADD_GROUP", "trackableObject": "t1"},
        "g0": {"action": "add_group", "trackableObject": "t1"},
        "b": {"action": "ADD_GROUP", "trackableObject": "t2"},
        "a": {"action": "ADD_GROUP", "trackableObject": "t3"}}})");
    parsers::trackable_object_groups_impl groups(notify["plist"], notify);
    EXPECT_EQ(timestamp(std::chrono::milliseconds(5006)), groups.get_ts());
    EXPECT_EQ("p", groups.get_project_uid());

    // Builds a callback that appends to the given list and asks for more. The list is held by
    // reference and must outlive the walk; the uids are stored as strings of their own, so they
    // can be compared once the walk has ended.
    const auto collect = [](group_calls& _calls) {
        return [&_calls](parsers::trackable_object_groups::group& _group) {
            _calls.emplace_back(_group.get_uid(), _group.get_trackable_object_uid());
            return true;
        };
    };
    group_calls added;
    EXPECT_TRUE(groups.for_each_added_group(collect(added)));
    EXPECT_EQ((group_calls{{"a", "t3"}, {"b", "t2"}, {"g1", "t1"}}), added);
    group_calls removed;
    EXPECT_TRUE(groups.for_each_removed_group(collect(removed)));
    EXPECT_EQ((group_calls{{"g2", "t1"}}), removed);

    // Three groups would qualify, but the first callback returns false, so the count stays at 1
    // and the walk reports false.
    int calls = 0;
    EXPECT_FALSE(groups.for_each_added_group([&](parsers::trackable_object_groups::group&) { return ++calls, false; }));
    EXPECT_EQ(1, calls);
}

TEST(trackable_object_groups_parser, plists_of_other_kinds_and_failures)
{
    // A plist that is absent, null, a text or a number holds no groups. The walk must then succeed
    // without a single call, not fail.
    for (const char* json : {R"({})", R"({"plist":null})", R"({"plist":"x"})", R"({"plist":5})"}) {
        SCOPED_TRACE(json);
        const Json::Value notify = parse_json(json);
        parsers::trackable_object_groups_impl groups(notify["plist"], notify);
        int calls = 0;
        EXPECT_TRUE(
            groups.for_each_added_group([&](parsers::trackable_object_groups::group&) { return ++calls, true; }));
        EXPECT_EQ(0, calls);
    }

    // Array elements are walked as well, but they have no member name, so the group's uid is
    // empty. A bad trackableObject fails only when it is read, with a prefix that differs from the
    // one used for the message's own members.
    const Json::Value array = parse_json(R"({"plist":[{"action":"ADD_GROUP","trackableObject":5}]})");
    parsers::trackable_object_groups_impl from_array(array["plist"], array);
    int calls = 0;
    EXPECT_TRUE(from_array.for_each_added_group([&](parsers::trackable_object_groups::group& _group) {
        ++calls;
        EXPECT_EQ("", _group.get_uid());
        EXPECT_EQ(logic_error("context-utils::group_impl: trackableObject is not a string!"),
                  failure_of([&] { _group.get_trackable_object_uid(); }));
        return true;
    }));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(logic_error("context-utils: project_uid is not a string!"),
              failure_of([&] { from_array.get_project_uid(); }));
    EXPECT_EQ(logic_error("context-utils: ts is not an int!"), failure_of([&] { from_array.get_ts(); }));

    // The action is an array and cannot be turned into text for the comparison, so the walk itself
    // fails in the JSON library.
    const Json::Value bad_action = parse_json(R"({"plist":{"g":{"action":["ADD_GROUP"]}}})");
    parsers::trackable_object_groups_impl wrong(bad_action["plist"], bad_action);
    EXPECT_TRUE(fails_in_json_library(
        [&] { wrong.for_each_added_group([](parsers::trackable_object_groups::group&) { return true; }); }));
}

}  // namespace
}  // namespace context_utils_test
