/*
 * Runs context_initializer against a local test server and checks its ways of getting a site's
 * lists: walking an answer already parsed, a blocking load that retries, and an asynchronous load
 * that delivers through the event loop. In each, an object_info supplies the request path and the
 * name of the list member, and for_each_object hands the elements to a callback. The fixture's
 * site_environment supplies the server, client, loop and log records. The asynchronous tests must
 * run the loop themselves and hold on to the returned handle, or no answer reaches the callback.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context_initializer.h"
#include "context_utils/object_info.h"
#include "support/site_server.h"
#include "support/test_json.h"
#include "test_peers.h"

namespace context_utils_test {
namespace {

using namespace std::chrono_literals;
using orvix::libs::context_utils::context_initializer;
using orvix::libs::context_utils::json_answer;
using orvix::libs::context_utils::json_object;
using orvix::libs::context_utils::object_info;
using orvix::libs::context_utils::object_infos;

// Gives each test its own environment and a loader without callbacks. load_uids collects in
// arrival order, so comparing its result checks the order as well as the content.
class loader_test : public ::testing::Test
{
protected:
    // The uids of the elements of one blocking load.
    std::vector<std::string> load_uids(const object_info& _info)
    {
        std::vector<std::string> uids;
        m_loader->for_each_object_on_server(_info, [&uids](const json_object& _object) {
            uids.push_back(_object.get_json()["uid"].asString());
            return true;
        });
        return uids;
    }

    // The order of these members matters: the logger and the loader are built from parts of m_env,
    // and since members are destroyed in reverse order, the loader goes while those parts still
    // exist.
    site_environment m_env;
    orvix::libs::core::component_logger::ptr m_logger = m_env.m_logger.component("context_utils");
    std::unique_ptr<context_initializer> m_loader =
        std::make_unique<context_initializer>(*m_env.m_client, *m_env.m_loop, *m_logger);
};

// One row of the walk table. Indexes count from 0, so a stop index of -1 never matches and the
// walk runs to its end. The expected result counts only in rows without a failure; elsewhere its
// false is a filler.
struct walk_case
{
    const char* m_answer;
    // The callback returns false for the element of this index.
    int m_stop_at;
    bool m_result;
    int m_calls;
    failure m_failure;
};

// GoogleTest prints a parameter with this operator when a case fails, so the report shows the JSON
// text and not the raw bytes of the struct.
std::ostream& operator<<(std::ostream& _os, const walk_case& _case)
{
    return _os << _case.m_answer;
}

// loader_test already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class loader_walk : public loader_test, public ::testing::WithParamInterface<walk_case>
{
};

TEST_P(loader_walk, hands_on_the_elements_of_the_list_member)
{
    const walk_case& c = GetParam();
    const json_answer answer(parse_json(c.m_answer));
    int calls = 0;
    bool result = false;
    const failure thrown = failure_of([&] {
        result = m_loader->for_each_object(object_infos::trackable_object, answer, [&](const json_object&) {
            // The index is compared before it is incremented. With a stop index of 1 the callback
            // returns true for element 0 and false for element 1, which leaves calls at 2 and the
            // third element untouched.
            return calls++ != c.m_stop_at;
        });
    });
    EXPECT_EQ(c.m_failure, thrown);
    EXPECT_EQ(c.m_calls, calls);
    // After an exception the result still holds its initial false, which says nothing about the
    // walk.
    if (thrown == no_failure()) {
        EXPECT_EQ(c.m_result, result);
    }
}

// A missing, null or mistyped list gives this one failure. So does an answer that is null as a
// whole, because JsonCpp reads any member of a null value as null.
const failure not_an_array = core_error("\"trackableObjects\" is not an array!");

// Only the named member is looked at: "zones":5 beside a good list does no harm, while the
// differently spelled "trackable_objects" counts as missing.
INSTANTIATE_TEST_SUITE_P(
    answers, loader_walk,
    ::testing::Values(walk_case{R"({"trackableObjects":[]})", -1, true, 0, no_failure()},
                      walk_case{R"({"trackableObjects":[{"uid":"a"},{"uid":"b"},{"uid":"c"}],"zones":5})", -1, true,
                                3, no_failure()},
                      // Elements of any kind are handed on; reading them is the views' business.
                      walk_case{R"({"trackableObjects":[1,"x",null,[]]})", -1, true, 4, no_failure()},
                      walk_case{R"({"trackableObjects":[{"uid":"a"},{"uid":"b"},{"uid":"c"}]})", 1, false, 2,
                                no_failure()},
                      walk_case{R"({"trackableObjects":{"uid":"a"}})", -1, false, 0, not_an_array},
                      walk_case{R"({"trackableObjects":"[]"})", -1, false, 0, not_an_array},
                      walk_case{R"({"trackableObjects":null})", -1, false, 0, not_an_array},
                      walk_case{R"({"trackable_objects":[]})", -1, false, 0, not_an_array},
                      walk_case{R"(null)", -1, false, 0, not_an_array}));

TEST_F(loader_test, an_answer_that_is_not_an_object_fails_in_the_json_library)
{
    // The list stands at the top level here, without an object around it. Looking up a name in an
    // array throws inside JsonCpp, so the check for an array member is not reached.
    const json_answer answer(parse_json(R"([{"uid":"a"}])"));
    EXPECT_TRUE(fails_in_json_library([&] {
        m_loader->for_each_object(object_infos::trackable_object, answer, [](const json_object&) { return true; });
    }));
}

TEST_F(loader_test, blocking_load_of_each_kind_asks_its_path_and_reads_its_member)
{
    const object_info* kinds[] = {&object_infos::zone,        &object_infos::trackable_object,
                                  &object_infos::qarn_anchor, &object_infos::sublocation,
                                  &object_infos::alarm,       &object_infos::node};
    for (const object_info* info : kinds) {
        // The uids are derived from each kind's own member name, such as "zones-1" and "zones-2",
        // so a load that asked the wrong path or read the wrong member would return visibly wrong
        // uids.
        m_env.m_server.set_answer(info->m_rest_endpoint,
                                  list_answer(info->m_rest_json_name, "[" + element(info->m_rest_json_name + "-1") +
                                                                          "," + element(info->m_rest_json_name + "-2") +
                                                                          "]"));
    }
    for (const object_info* info : kinds) {
        SCOPED_TRACE(info->m_rest_endpoint);
        EXPECT_EQ((std::vector<std::string>{info->m_rest_json_name + "-1", info->m_rest_json_name + "-2"}),
                  load_uids(*info));
    }
    // The paths are spelled out here and not taken from object_infos, so a change to one of them
    // fails the test. The list also shows a single request for each kind.
    EXPECT_EQ((std::vector<std::string>{"/api/private/zones/", "/api/private/track_obj/", "/api/private/qarn_anchors/",
                                        "/api/private/sublocations/", "/api/private/alarms/", "/api/private/nodes/"}),
              m_env.m_server.requests());
}

TEST_F(loader_test, initialize_loads_only_the_kinds_with_a_creating_callback_in_fixed_order)
{
    // With no creating callback registered, there is nothing to load and no request goes out.
    m_loader->initialize();
    EXPECT_TRUE(m_env.m_server.requests().empty());

    m_env.m_server.set_answer("/api/private/track_obj/", list_answer("trackableObjects", "[" + element("t1") + "]"));
    m_env.m_server.set_answer("/api/private/zones/",
                              list_answer("zones", "[" + element("z1") + "," + element("z2") + "]"));
    m_env.m_server.set_answer("/api/private/sublocations/", list_answer("sublocations", "[]"));
    m_env.m_server.set_answer("/api/private/nodes/", list_answer("nodes", "[" + element("n1") + "]"));
    std::vector<std::string> seen;
    auto record = [&seen](const json_object& _object) { seen.push_back(_object.get_json()["uid"].asString()); };
    m_loader->on_node_creating(record);
    m_loader->on_sublocation_creating(record);
    // A kind holds one callback, so the next registration replaces this one; the failure inside it
    // would report a call.
    m_loader->on_zone_creating([](const json_object&) { ADD_FAILURE() << "replaced callback called"; });
    m_loader->on_zone_creating(record);
    m_loader->on_trackable_object_creating(record);
    m_loader->initialize();

    // The callbacks were registered in another order than the loads run. The sublocations are
    // requested too, but their empty list adds nothing here; alarms and anchors have no callback
    // and are not asked for.
    EXPECT_EQ((std::vector<std::string>{"t1", "z1", "z2", "n1"}), seen);
    EXPECT_EQ((std::vector<std::string>{"/api/private/track_obj/", "/api/private/zones/", "/api/private/sublocations/",
                                        "/api/private/nodes/"}),
              m_env.m_server.requests());
}

// A creating callback that registers another one for its kind replaces the
// function that is running: the walk goes on with the callback it began with,
// whose captures stay alive (under AddressSanitizer a use after free otherwise).
TEST_F(loader_test, a_creating_callback_may_replace_itself_during_the_walk)
{
    m_env.m_server.set_answer("/api/private/zones/",
                              list_answer("zones", "[" + element("z1") + "," + element("z2") + "]"));
    std::vector<std::string> seen;
    // A hundred characters do not fit the small buffer inside common std::string implementations,
    // so the captured text lies on the heap, where reading it after its release can be detected.
    const std::string first_name(100, 'a');
    m_loader->on_zone_creating([this, &seen, first_name](const json_object& _object) {
        m_loader->on_zone_creating([&seen](const json_object& _later) {
            seen.push_back("second:" + _later.get_json()["uid"].asString());
        });
        // The capture is read after the replacement above, the moment at which it would be gone if
        // the walk did not keep its callback alive.
        seen.push_back(first_name.substr(0, 5) + ":" + _object.get_json()["uid"].asString());
    });
    m_loader->initialize();
    m_loader->initialize();
    // The first callback handles both zones of the first walk although it registered a successor
    // at z1; the successor takes over only with the second initialize.
    EXPECT_EQ((std::vector<std::string>{"aaaaa:z1", "aaaaa:z2", "second:z1", "second:z2"}), seen);
}

TEST_F(loader_test, a_body_that_is_not_json_ends_the_blocking_load_without_a_retry)
{
    m_env.m_server.set_answer("/api/private/zones/", answer{200, "<html>maintenance</html>"});
    const failure thrown = failure_of([&] { load_uids(object_infos::zone); });
    EXPECT_EQ(failure::kind::core, thrown.m_kind);
    // A position of 0 means the text begins with this prefix; what follows it is left open.
    EXPECT_EQ(0u, thrown.m_text.find("parse error: ")) << thrown.m_text;
    // The request itself succeeded with status 200, so the unreadable body ends the load at once,
    // where a failed request would be repeated.
    EXPECT_EQ(1u, m_env.m_server.count("/api/private/zones/"));
}

TEST_F(loader_test, a_stopped_loop_interrupts_the_blocking_load_before_any_request)
{
    m_env.m_server.set_answer("/api/private/zones/", list_answer("zones", "[]"));
    // The loop is stopped before the load begins, so the empty request list below shows that the
    // stop is noticed ahead of the first try.
    m_env.m_loop->stop();
    EXPECT_EQ(core_error("Interrupted"), failure_of([&] { load_uids(object_infos::zone); }));
    EXPECT_TRUE(m_env.m_server.requests().empty());
}

TEST_F(loader_test, a_failed_request_is_logged_and_retried_after_a_pause)
{
    // The pushed answer serves the first request and the set answer the one after it: 503 first,
    // then the list with s1.
    m_env.m_server.push_answer("/api/private/sublocations/", answer{503, "busy"});
    m_env.m_server.set_answer("/api/private/sublocations/", list_answer("sublocations", "[" + element("s1") + "]"));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ((std::vector<std::string>{"s1"}), load_uids(object_infos::sublocation));
    // Between the failed try and the good one lies at least one full pause. The steady clock keeps
    // changes to the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - started, context_initializer::retry_pause);
    EXPECT_EQ(2u, m_env.m_server.count("/api/private/sublocations/"));

    const std::string record = m_env.m_records.find("Request failed");
    EXPECT_EQ(0u, record.find("&kelvane_test:context_utils ")) << record;
    EXPECT_NE(std::string::npos,
              record.find("Request failed with code: 503, addr: /api/private/sublocations/, response busy"))
        << record;
}

TEST_F(loader_test, a_stop_during_the_retries_ends_the_blocking_load_with_interrupted)
{
    m_env.m_server.set_answer("/api/private/track_obj/", answer{500, "down"});
    std::thread stopper([this] {
        // Waiting for the first request makes sure the load is under way; an earlier stop would
        // only repeat the case of a loop stopped beforehand.
        m_env.m_server.wait_for_requests("/api/private/track_obj/", 1);
        m_env.m_loop->stop();
    });
    const failure thrown = failure_of([&] { load_uids(object_infos::trackable_object); });
    // failure_of has caught the load's exception, so this join is reached. Destroying a thread
    // that is still joinable would end the whole program.
    stopper.join();
    EXPECT_EQ(core_error("Interrupted"), thrown);
    // A count of 1 shows that the stop ended the retries before a second request went out.
    EXPECT_EQ(1u, m_env.m_server.count("/api/private/track_obj/"));
    EXPECT_NE(std::string::npos,
              m_env.m_records.find("Request failed").find("code: 500, addr: /api/private/track_obj/, response down"));
}

TEST_F(loader_test, asynchronous_load_delivers_the_parsed_answer_on_the_loop)
{
    m_env.m_server.set_answer("/api/private/nodes/",
                              list_answer("nodes", "[" + element("n1") + "," + element("n2") + "]"));
    // The outer optional tells whether the callback has run, the inner one whether it was given an
    // answer; a plain optional could not tell a failure from a callback still to come.
    boost::optional<boost::optional<json_answer>> delivered;
    auto handle = m_loader->get_objects_async(object_infos::node, [&](boost::optional<json_answer> _answer) {
        delivered = std::move(_answer);
    });
    // Running the loop here is what lets the answer arrive. The two ASSERT lines guard the double
    // dereference below, which needs both optionals filled.
    ASSERT_TRUE(m_env.run_until([&] { return delivered.has_value(); }));
    ASSERT_TRUE(delivered->has_value());
    std::vector<std::string> uids;
    m_loader->for_each_object(object_infos::node, **delivered, [&uids](const json_object& _object) {
        uids.push_back(_object.get_json()["uid"].asString());
        return true;
    });
    EXPECT_EQ((std::vector<std::string>{"n1", "n2"}), uids);
    EXPECT_EQ(1u, m_env.m_server.count("/api/private/nodes/"));
}

TEST_F(loader_test, asynchronous_failures_are_logged_once_and_reported_as_none)
{
    struct failure_case
    {
        orvix::libs::core::http::client& m_client;
        const char* m_record;
    };
    m_env.m_server.set_answer("/api/private/zones/", answer{500, "oops"});
    // Nothing listens on this port, so the connection fails without an HTTP status and the record
    // shows code -1 with curl's error text.
    auto unreachable = m_env.m_loop->create_http_client(
        "http://127.0.0.1:" + std::to_string(kelvane_test::closed_port), 10s, {}, 1);
    const failure_case cases[] = {
        {*m_env.m_client, "Request failed with code: 500, addr: /api/private/zones/, response oops"},
        {*unreachable, "Request failed with code: -1, addr: /api/private/zones/, response curl_easy_perform failed:"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.m_record);
        context_initializer loader(c.m_client, *m_env.m_loop, *m_logger);
        int calls = 0;
        bool empty = false;
        auto handle = loader.get_objects_async(object_infos::zone, [&](boost::optional<json_answer> _answer) {
            ++calls;
            empty = !_answer;
        });
        ASSERT_TRUE(m_env.run_until([&] { return calls > 0; }));
        // Running on for a while after the first call gives a second call or a retry the chance to
        // show up.
        m_env.run_for(200ms);
        EXPECT_EQ(1, calls);
        EXPECT_TRUE(empty);
        EXPECT_NE(std::string::npos, m_env.m_records.find("Request failed").find(c.m_record));
    }
    // The one request belongs to the first case, since the second client never reached this
    // server. Unlike the blocking load, a failed asynchronous load is not repeated.
    EXPECT_EQ(1u, m_env.m_server.count("/api/private/zones/"));
}

TEST_F(loader_test, an_asynchronous_body_that_is_not_json_throws_into_the_loop)
{
    m_env.m_server.set_answer("/api/private/alarms/", answer{200, "not json"});
    bool called = false;
    auto handle = m_loader->get_objects_async(object_infos::alarm,
                                              [&](boost::optional<json_answer>) { called = true; });
    // The condition is never met, so the run is there to let the parse error surface: it leaves
    // through whoever runs the loop, and the callback gets neither an answer nor an empty
    // optional.
    const failure thrown = failure_of([&] { m_env.run_until([] { return false; }); });
    EXPECT_EQ(failure::kind::core, thrown.m_kind);
    EXPECT_EQ(0u, thrown.m_text.find("parse error: ")) << thrown.m_text;
    EXPECT_FALSE(called);
}

TEST_F(loader_test, an_answer_is_dropped_with_its_handle_or_its_loader)
{
    answer slow = list_answer("sublocations", "[]");
    // The delay keeps each request open long enough to drop the handle or the loader before its
    // answer arrives.
    slow.m_delay = 300ms;
    m_env.m_server.set_answer("/api/private/sublocations/", slow);

    bool called = false;
    auto callback = [&called](boost::optional<json_answer>) { called = true; };
    auto dropped = m_loader->get_objects_async(object_infos::sublocation, callback);
    // The handle is dropped only once the server has the request; otherwise the test might merely
    // cancel one that was never sent.
    ASSERT_TRUE(m_env.m_server.wait_for_requests("/api/private/sublocations/", 1));
    dropped.reset();

    // The loader goes while its request runs; the handle stays with the caller.
    auto kept = m_loader->get_objects_async(object_infos::sublocation, callback);
    ASSERT_TRUE(m_env.m_server.wait_for_requests("/api/private/sublocations/", 2));
    // Only the loader is destroyed here. The client and the loop belong to m_env and live on, so
    // the request can still finish.
    m_loader.reset();

    // The kept handle reports completion although its callback is not called. The extra 200 ms
    // afterwards would let a late delivery from either request show itself.
    ASSERT_TRUE(m_env.run_until([&] { return kept->is_complete(); }));
    m_env.run_for(200ms);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace context_utils_test
