/*
 * Tests the context synchronizer against the scripted site server: walks over the server's lists,
 * messages handed straight to handle_notify and handle_pos, and managers that keep a list up to
 * date. Callbacks append to local vectors, so one comparison checks content, order and number of
 * calls. Request counts show when a list was fetched. Messages are handled in the call itself,
 * while periodic reloads need the main loop, which the tests run through the environment.
 */
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context_utils/context_synchronizer.h"
#include "support/site_server.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

using namespace std::chrono_literals;
using orvix::libs::context_utils::context_synchronizer;
using orvix::libs::core::timestamp;
namespace objects = orvix::libs::context_utils::objects;
namespace parsers = orvix::libs::context_utils::parsers;

// The server looks answers up by the exact request path, so the slashes at the end matter: a path
// that differs gets 404.
const std::string zones_path = "/api/private/zones/";
const std::string trackable_objects_path = "/api/private/track_obj/";
const std::string sublocations_path = "/api/private/sublocations/";
const std::string alarms_path = "/api/private/alarms/";

// uid -> name (empty for none) of every stored sublocation.
template <typename Repository>
std::map<std::string, std::string> sublocation_names(const Repository& _repository)
{
    std::map<std::string, std::string> result;
    _repository.for_each([&result](const objects::sublocation& _object) {
        // A missing name and an empty one look the same in the result.
        result[_object.get_uid()] = _object.get_name() ? *_object.get_name() : "";
        return true;
    });
    return result;
}

class synchronizer_test : public ::testing::Test
{
protected:
    // Declared before the synchronizer, which is made from its client, loop and logger and so has
    // to be destroyed first.
    site_environment m_env;
    context_synchronizer::ptr m_synchronizer =
        context_synchronizer::create(*m_env.m_client, *m_env.m_loop, m_env.m_logger);
};

// The time of the test elements' "updated_at", 2024-05-01T12:00:00.000Z.
const unsigned int element_seconds = 1714564800;

TEST_F(synchronizer_test, initialize_walks_the_lists_of_the_creating_callbacks_trackable_objects_first)
{
    // No creating callback is registered yet, so no list is asked for.
    m_synchronizer->initialize();
    EXPECT_TRUE(m_env.m_server.requests().empty());

    m_env.m_server.set_answer(zones_path, list_answer("zones", "[" + element("z1") + "," + element("z2") + "]"));
    m_env.m_server.set_answer(trackable_objects_path, list_answer("trackableObjects", "[" + element("t1") + "]"));
    std::vector<std::string> seen;
    m_synchronizer->on_zone_creating([&seen](parsers::zone& _zone) {
        seen.push_back(_zone.get_uid() + "@" + std::to_string(_zone.get_ts()) + "." + std::to_string(_zone.get_ms()));
    });
    // The trackable objects have an answer ready, but just the zones have a callback, so that list
    // is left alone.
    m_synchronizer->initialize();
    EXPECT_EQ((std::vector<std::string>{"z1@" + std::to_string(element_seconds) + ".0",
                                        "z2@" + std::to_string(element_seconds) + ".0"}),
              seen);

    seen.clear();
    // Registered after the zone callback yet heard before it: the order comes from initialize, not
    // from the registrations.
    m_synchronizer->on_trackable_object_creating(
        [&seen](parsers::trackable_object& _object) { seen.push_back(_object.get_uid()); });
    m_synchronizer->initialize();
    EXPECT_EQ((std::vector<std::string>{"t1", "z1@" + std::to_string(element_seconds) + ".0",
                                        "z2@" + std::to_string(element_seconds) + ".0"}),
              seen);
    // The server's record is not cleared between the calls: the first zones request is from the
    // first walk, the other two are from the second.
    EXPECT_EQ((std::vector<std::string>{zones_path, trackable_objects_path, zones_path}), m_env.m_server.requests());

    // The same callbacks hear "created" messages, with the message's time.
    seen.clear();
    m_synchronizer->handle_notify(notify("ZONE", "created", R"({"uid":"z3"})", R"("ts":60,"ms":250)"));
    EXPECT_EQ((std::vector<std::string>{"z3@60.250"}), seen);
}

TEST_F(synchronizer_test, deleting_callbacks_get_the_uid_and_the_time_of_the_message)
{
    // Both callbacks fill one vector, so the order across the two kinds is checked as well.
    std::vector<std::pair<std::string, timestamp>> deleted;
    m_synchronizer->on_zone_deleting(
        [&deleted](const std::string& _uid, timestamp _ts) { deleted.emplace_back(_uid, _ts); });
    m_synchronizer->on_trackable_object_deleting(
        [&deleted](const std::string& _uid, timestamp _ts) { deleted.emplace_back(_uid, _ts); });

    m_synchronizer->handle_notify(notify("ZONE", "deleted", R"({"uid":"z1"})", R"("ts":60,"ms":250)"));
    // 4000000000 is above 2147483647, the largest signed 32-bit value, but fits in an unsigned
    // one, so a time read as a signed int would show here.
    m_synchronizer->handle_notify(
        notify("TRACKABLE_OBJECT", "deleted", R"({"uid":"t1"})", R"("ts":4000000000,"ms":1)"));
    EXPECT_EQ((std::vector<std::pair<std::string, timestamp>>{{"z1", timestamp(60, 250)},
                                                              {"t1", timestamp(time_t(4000000000), 1)}}),
              deleted);

    deleted.clear();
    // "ts" is left out altogether here; a missing member gives the same error as one of a wrong
    // type.
    EXPECT_EQ(logic_error("context-utils: \"ts\" is not an uint!"),
              failure_of([&] {
                  m_synchronizer->handle_notify(notify("ZONE", "deleted", R"({"uid":"z1"})", R"("ms":1)"));
              }));
    // The default rest supplies a valid time, so the missing uid is what fails.
    EXPECT_EQ(logic_error("context-utils: \"uid\" is not a string!"),
              failure_of([&] { m_synchronizer->handle_notify(notify("ZONE", "deleted", "{}")); }));
    // Both errors come before the callback, which never sees a half-read message.
    EXPECT_TRUE(deleted.empty());
}

TEST_F(synchronizer_test, message_parsers_reach_the_callbacks_of_their_kind_and_action)
{
    // Each callback adds its own tag and a member of its own parser, so a message sent to the
    // wrong callback would change the text.
    std::vector<std::string> calls;
    m_synchronizer->on_zone_updating([&calls](parsers::zone& _zone) { calls.push_back("zone " + _zone.get_uid()); });
    m_synchronizer->on_trackable_object_updating(
        [&calls](parsers::trackable_object& _object) { calls.push_back("object " + _object.get_uid()); });
    m_synchronizer->on_trackable_object_association_creating([&calls](parsers::trackable_object_association& _a) {
        calls.push_back("association created " + _a.get_trackable_object_uid());
    });
    m_synchronizer->on_trackable_object_association_updating([&calls](parsers::trackable_object_association& _a) {
        calls.push_back("association updated " + _a.get_mac_address());
    });
    m_synchronizer->on_trackable_object_groups_updating(
        [&calls](parsers::trackable_object_groups& _groups) {
            calls.push_back("groups " + _groups.get_project_uid());
        });

    // Lower case "zone" here and "Updated" below: the letter case of kind and action does not
    // matter.
    m_synchronizer->handle_notify(notify("zone", "updated", R"({"uid":"z1"})"));
    m_synchronizer->handle_notify(notify("TRACKABLE_OBJECT", "Updated", R"({"uid":"t1"})"));
    m_synchronizer->handle_notify(notify("TRACKABLE_OBJECT_ASSOCIATION", "created", R"({"trob_uid":"t1"})"));
    m_synchronizer->handle_notify(notify("TRACKABLE_OBJECT_ASSOCIATION", "updated", R"({"mac_address":"AA"})"));
    // The project uid stands beside the plist, not in it, as the plist of this kind is an array.
    m_synchronizer->handle_notify(
        notify("TRACKABLE_OBJECT_GROUPS", "updated", "[]", R"("ts":1,"ms":2,"project_uid":"p1")"));
    EXPECT_EQ((std::vector<std::string>{"zone z1", "object t1", "association created t1", "association updated AA",
                                        "groups p1"}),
              calls);

    // An empty callback clears the registration.
    m_synchronizer->on_zone_updating(context_synchronizer::zone_callback());
    m_synchronizer->handle_notify(notify("ZONE", "updated", R"({"uid":"z2"})"));
    // Still the five calls from above: a message without a callback is dropped without an error.
    EXPECT_EQ(5u, calls.size());
}

TEST_F(synchronizer_test, positions_are_parsed_and_handed_to_the_position_callback)
{
    const std::string position = R"({"tk_uid":"t1","ts":"2024-03-01T12:34:56.789Z",
        "data":{"x":1,"y":2,"z":3,"type":"uwb","sl_uid":"s1","fom":1,"mac":"AA"}})";
    // No position callback is registered yet, and a valid position still passes without an error.
    EXPECT_EQ(no_failure(), failure_of([&] { m_synchronizer->handle_pos(position); }));
    const failure not_json = failure_of([&] { m_synchronizer->handle_pos("{\"tk_uid\":"); });
    EXPECT_EQ(failure::kind::core, not_json.m_kind);
    // Position 0 means that the text starts with the prefix. What follows is the parser's own
    // wording, so it is shown on failure but not compared.
    EXPECT_EQ(0u, not_json.m_text.find("parse_error: ")) << not_json.m_text;

    std::vector<std::string> seen;
    // The uid is copied into a string of its own, as the parser is handed over by reference for
    // the call.
    m_synchronizer->on_pos([&seen](parsers::pos& _pos) { seen.push_back(std::string(_pos.get_trackable_uid())); });
    m_synchronizer->handle_pos(position);
    EXPECT_EQ((std::vector<std::string>{"t1"}), seen);
}

TEST_F(synchronizer_test, walks_of_the_lists_on_the_server_stop_when_the_callback_says_so)
{
    const std::string alarm = R"({"uid":"a1","mac_address":"AA","alarm_name":"fall","text":"t",
        "ts":"2024-05-01T12:00:00.000Z","obj_uid":"t1"})";
    // Two queued answers serve the two walks in order: a list of two alarms, then an empty one. A
    // third request would get 404.
    m_env.m_server.push_answer(alarms_path, list_answer("alarms", "[" + alarm + "," + alarm + "]"));
    m_env.m_server.push_answer(alarms_path, list_answer("alarms", "[]"));
    int calls = 0;
    EXPECT_FALSE(m_synchronizer->for_each_alarm_on_server([&calls](parsers::alarm& _alarm) {
        ++calls;
        // False for the first alarm ends the walk, so the second one, with the same uid, is not
        // handed over and calls stays at 1.
        return _alarm.get_uid() != "a1";
    }));
    EXPECT_EQ(1, calls);
    // An empty list never calls the callback, so nothing stops the walk and the result is true.
    EXPECT_TRUE(m_synchronizer->for_each_alarm_on_server([&calls](parsers::alarm&) { return ++calls > 0; }));
    EXPECT_EQ(1, calls);

    m_env.m_server.set_answer(zones_path, list_answer("zones", "[" + element("z1") + "," + element("z2") + "]"));
    m_env.m_server.set_answer(trackable_objects_path, list_answer("trackableObjects", "[" + element("t1") + "]"));
    std::vector<std::string> uids;
    // The callback never stops the walk, so the whole list arrives in the server's order.
    EXPECT_TRUE(m_synchronizer->for_each_zone_on_server([&uids](parsers::zone& _zone) {
        uids.push_back(_zone.get_uid());
        return true;
    }));
    EXPECT_TRUE(m_synchronizer->for_each_trackable_object_on_server([&uids](parsers::trackable_object& _object) {
        uids.push_back(_object.get_uid());
        return true;
    }));
    EXPECT_EQ((std::vector<std::string>{"z1", "z2", "t1"}), uids);
}

TEST_F(synchronizer_test, made_managers_load_their_list_hear_messages_and_reload_periodically)
{
    EXPECT_EQ(std::chrono::hours(3), context_synchronizer::default_update_period);
    // The queued answer serves the first load and the lasting one serves the reloads, so the names
    // tell which load the stored objects come from.
    m_env.m_server.push_answer(
        sublocations_path, list_answer("sublocations", "[" + element("s1", "one") + "," + element("s2", "two") + "]"));
    m_env.m_server.set_answer(sublocations_path, list_answer("sublocations", "[" + element("s2", "zwei") + "]"));
    auto sublocations = m_synchronizer->make_sublocations(200ms);
    // The loop has not been run by the test yet, so the list must have been loaded within
    // make_sublocations.
    EXPECT_EQ((std::map<std::string, std::string>{{"s1", "one"}, {"s2", "two"}}),
              sublocation_names(sublocations->get_objects()));

    m_synchronizer->handle_notify(notify("SUBLOCATION", "created", R"({"uid":"s3","name":"three"})"));
    EXPECT_TRUE(sublocations->get_objects().try_get("s3"));

    // The whole map is compared: a reload has to remove s1 and also s3, which came by message, and
    // has to rename s2.
    EXPECT_TRUE(m_env.run_until([&] {
        return sublocation_names(sublocations->get_objects()) == std::map<std::string, std::string>{{"s2", "zwei"}};
    }));
    // The first load and at least one reload; more may have come by now, so the count is a lower
    // limit.
    EXPECT_GE(m_env.m_server.count(sublocations_path), 2u);
}

TEST_F(synchronizer_test, a_registration_takes_the_messages_from_a_manager_until_the_next_manager)
{
    const std::string zone_list = "[" + element("z1", "one") + "]";
    m_env.m_server.set_answer(zones_path, list_answer("zones", zone_list));
    // An hour is far longer than the test, so no periodic reload can change the names or the
    // request count at the end.
    auto first = m_synchronizer->make_zones(std::chrono::hours(1));
    auto zone_name = [](const context_synchronizer::zones_ptr& _zones) {
        return _zones->get_objects().try_get("z1") ? _zones->get_objects().get("z1").get_name() : "<none>";
    };
    // One plist serves both update messages, so a different outcome can come just from who is
    // registered.
    const std::string renamed_plist = R"({"uid":"z1","name":"renamed"})";

    std::vector<std::string> heard;
    m_synchronizer->on_zone_updating([&heard](parsers::zone& _zone) { heard.push_back(_zone.get_uid()); });
    m_synchronizer->handle_notify(notify("ZONE", "updated", renamed_plist));
    // The callback took the registration over, so the manager keeps the name from its list.
    EXPECT_EQ("one", zone_name(first));
    EXPECT_EQ((std::vector<std::string>{"z1"}), heard);

    // A manager made later takes them back; the first one no longer hears them.
    auto second = m_synchronizer->make_zones(std::chrono::hours(1));
    m_synchronizer->handle_notify(notify("ZONE", "updated", renamed_plist));
    EXPECT_EQ("renamed", zone_name(second));
    EXPECT_EQ("one", zone_name(first));
    // The callback lost the registration too: it heard the first message but not the second.
    EXPECT_EQ(1u, heard.size());

    // A refused period makes no manager and takes no registration.
    EXPECT_EQ(core_error("context-utils: the update period of \"zones\" must be greater than zero"),
              failure_of([&] { m_synchronizer->make_zones(std::chrono::nanoseconds(0)); }));
    // The second manager still hears this, which shows that the refused call did not displace it.
    m_synchronizer->handle_notify(notify("ZONE", "deleted", R"({"uid":"z1"})"));
    EXPECT_EQ("<none>", zone_name(second));
    // One load for each of the two managers made; the refused one sent no request.
    EXPECT_EQ(2u, m_env.m_server.count(zones_path));
}

TEST_F(synchronizer_test, managers_outlive_their_synchronizer_without_reloading)
{
    m_env.m_server.push_answer(
        trackable_objects_path,
        list_answer("trackableObjects",
                    R"([{"uid":"t1","updated_at":"2024-05-01T12:00:00.000Z","project_uid":"p","company_uid":"c"}])"));
    // An empty list, so a reload applied after the synchronizer has gone would remove t1. The 300
    // ms delay leaves time to destroy the synchronizer before the answer arrives.
    answer slow = list_answer("trackableObjects", "[]");
    slow.m_delay = 300ms;
    m_env.m_server.set_answer(trackable_objects_path, slow);
    auto trackable_objects = m_synchronizer->make_trackable_objects(30ms);
    // The server counts a request on arrival, before its delay, so a count of 2 means that a
    // reload has been asked for and its answer is still held back. The rest of the test means
    // nothing without this, hence ASSERT.
    ASSERT_TRUE(m_env.run_until([&] { return m_env.m_server.count(trackable_objects_path) >= 2; }));

    // The synchronizer goes while a reload answer is on its way.
    m_synchronizer.reset();
    // Longer than the 300 ms delay, so the late answer arrives while the loop runs.
    m_env.run_for(700ms);
    const std::size_t requests = m_env.m_server.count(trackable_objects_path);
    // Ten periods of 30 ms: a timer still alive would raise the count.
    m_env.run_for(300ms);
    EXPECT_EQ(requests, m_env.m_server.count(trackable_objects_path));
    // The object from the first load is still there, so the late empty list was not applied.
    EXPECT_TRUE(trackable_objects->get_objects().try_get("t1"));
}

}  // namespace
}  // namespace context_utils_test
