/*
 * Checks the object repository by itself and then the manager that keeps one up to date from a
 * scripted site server. A manager requests its whole list while it is constructed and then takes
 * messages of its kind from the dispatcher; set_update_period makes it request the list again on a
 * timer. An answer therefore has to be queued before a manager is made, and the loop in m_env has
 * to run for a reload to arrive. Tests compare the outcome as a plain map of uids.
 */
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context_initializer.h"
#include "context_updater.h"
#include "context_utils/object_info.h"
#include "context_utils/objects_repository.h"
#include "objects/sublocation_impl.h"
#include "objects/trackable_object_impl.h"
#include "objects_repository_manager_impl.h"
#include "support/site_server.h"
#include "support/test_json.h"

namespace context_utils_test {
namespace {

using namespace std::chrono_literals;
using orvix::libs::context_utils::context_initializer;
using orvix::libs::context_utils::context_updater;
using orvix::libs::context_utils::json_notify;
using orvix::libs::context_utils::json_object;
using orvix::libs::context_utils::object_infos;
using orvix::libs::context_utils::objects_repository;
using orvix::libs::context_utils::objects_repository_manager_impl;
using orvix::libs::context_utils::objects::sublocation;
using orvix::libs::context_utils::objects::sublocation_impl;
using orvix::libs::context_utils::objects::trackable_object;
using orvix::libs::context_utils::objects::trackable_object_impl;
using orvix::libs::core::timestamp;

using repository = objects_repository<sublocation>;
using manager = objects_repository_manager_impl<sublocation, sublocation_impl>;
// uid -> name ("" for none) of every stored object.
using contents = std::map<std::string, std::string>;

const std::string sublocations_path = "/api/private/sublocations/";

// Copies the repository into a map so that a whole state can be compared at once. An object
// without a name and one with an empty name look the same here.
contents contents_of(const repository& _repository)
{
    contents result;
    _repository.for_each([&result](const sublocation& _object) {
        result[_object.get_uid()] = _object.get_name() ? *_object.get_name() : "";
        // Returning false would end the traversal and leave the result incomplete.
        return true;
    });
    return result;
}

std::unique_ptr<sublocation_impl> view(const std::string& _json)
{
    return std::make_unique<sublocation_impl>(json_object(parse_json(_json)));
}

// Passed wherever a repository call needs a time that plays no part in the expected result.
const timestamp some_time(std::chrono::milliseconds(1000));

// ---- the repository

TEST(objects_repository_test, add_keeps_the_stored_object_and_update_or_add_replaces_it)
{
    repository objects;
    // add returns the stored object. The second call therefore still shows "one": it hands back
    // the object already held under s1, not the one passed in.
    EXPECT_EQ("one", *objects.add(view(element("s1", "one")), some_time).get_name());
    EXPECT_EQ("one", *objects.add(view(element("s1", "other")), some_time).get_name());
    // The same call covers both cases: s1 exists and is replaced, s2 does not and is inserted.
    objects.update_or_add(view(element("s1", "new")), some_time);
    objects.update_or_add(view(element("s2", "two")), some_time);
    EXPECT_EQ((contents{{"s1", "new"}, {"s2", "two"}}), contents_of(objects));

    // Removing a uid that is not stored is no error and leaves the others alone.
    objects.remove("s9", some_time);
    objects.remove("s1", some_time);
    EXPECT_EQ((contents{{"s2", "two"}}), contents_of(objects));
}

TEST(objects_repository_test, a_view_without_a_readable_uid_changes_nothing)
{
    repository objects;
    // Stored first so that the final comparison also shows that the refused calls did not disturb
    // an existing object.
    objects.add(view(element("s1", "one")), some_time);
    EXPECT_EQ(core_error("\"uid\" is not a string!"),
              failure_of([&] { objects.add(view(R"({"uid":5,"name":"x"})"), some_time); }));
    // A missing uid gives the same error as the numeric one above.
    EXPECT_EQ(core_error("\"uid\" is not a string!"),
              failure_of([&] { objects.update_or_add(view(R"({"name":"x"})"), some_time); }));
    EXPECT_EQ((contents{{"s1", "one"}}), contents_of(objects));
}

TEST(objects_repository_test, look_up_by_uid_compares_bytes)
{
    repository objects;
    objects.add(view(element("Sub-1", "one")), some_time);
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(objects.try_get(boost::string_view("Sub-1")));
    EXPECT_EQ("one", *objects.try_get("Sub-1")->get_name());
    // Neither letter case nor a trailing space is evened out, so both texts count as unknown uids.
    EXPECT_FALSE(objects.try_get("sub-1"));
    EXPECT_FALSE(objects.try_get("Sub-1 "));
    EXPECT_TRUE(objects.is_exists("Sub-1"));
    // get throws for an unknown uid, where try_get gives an empty result.
    EXPECT_EQ(core_error("context-utils: no object with uid \"SUB-1\""), failure_of([&] { objects.get("SUB-1"); }));
}

TEST(objects_repository_test, for_each_visits_in_uid_order_lets_the_callback_remove_its_object_and_stops_at_false)
{
    repository objects;
    // Added out of order on purpose: the visit below has to come out as a, b, c, d.
    for (const char* uid : {"c", "a", "d", "b"}) {
        objects.add(view(element(uid)), some_time);
    }
    std::vector<std::string> visited;
    EXPECT_TRUE(objects.for_each([&](const sublocation& _object) {
        // A copy, because remove below ends the life of the stored object while uid is still
        // needed as its argument.
        const std::string uid = _object.get_uid();
        visited.push_back(uid);
        // b and c are neighbours, so a traversal that lost its place after a removal would skip c
        // or stop before d.
        if (uid == "b" || uid == "c") {
            objects.remove(uid, some_time);
        }
        return true;
    }));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), visited);
    EXPECT_EQ((contents{{"a", "n"}, {"d", "n"}}), contents_of(objects));

    int calls = 0;
    // The first call compares 1 > 5 and returns false, so the traversal ends after one object and
    // for_each itself returns false.
    EXPECT_FALSE(objects.for_each([&calls](const sublocation&) { return ++calls > 5; }));
    EXPECT_EQ(1, calls);
    // With nothing stored the callback is not called, and an uninterrupted traversal returns true.
    EXPECT_TRUE(repository().for_each([](const sublocation&) { return false; }));
}

// ---- the manager over the site server

class manager_test : public ::testing::Test
{
protected:
    // A manager of the sublocations whose initial list holds s1 "one" and s2 "two".
    std::unique_ptr<manager> make_manager()
    {
        // Queued before the manager is made, because its constructor already requests the list.
        // This answer serves that one request; reloads get what set_answer has put in place.
        m_env.m_server.push_answer(sublocations_path, list_answer("sublocations", "[" + element("s1", "one") + "," +
                                                                                         element("s2", "two") + "]"));
        // Returned by pointer so that a test can choose when the manager is destroyed.
        return std::make_unique<manager>(object_infos::sublocation, *m_loader, *m_dispatcher,
                                         m_env.m_loop->get_timers());
    }

    // Declared first because the logger and the loader are built from it; members are destroyed in
    // reverse order, so it also outlives them.
    site_environment m_env;
    orvix::libs::core::component_logger::ptr m_logger = m_env.m_logger.component("context_utils");
    // Held by pointer, like the dispatcher, so that a test can destroy it while a manager made
    // with it still exists.
    std::unique_ptr<context_initializer> m_loader =
        std::make_unique<context_initializer>(*m_env.m_client, *m_env.m_loop, *m_logger);
    std::unique_ptr<context_updater> m_dispatcher = std::make_unique<context_updater>();
};

// The state that make_manager leaves behind; it has to be kept in step with the list queued there.
const contents initial{{"s1", "one"}, {"s2", "two"}};

TEST_F(manager_test, construction_loads_the_whole_list_and_registers_for_the_kind)
{
    // s1 is listed twice, and the later element is the one that stays.
    m_env.m_server.push_answer(sublocations_path,
                               list_answer("sublocations", "[" + element("s1", "old") + "," + element("s1", "later") +
                                                               "," + element("s2", "two") + "]"));
    manager sublocations(object_infos::sublocation, *m_loader, *m_dispatcher, m_env.m_loop->get_timers());
    EXPECT_EQ((contents{{"s1", "later"}, {"s2", "two"}}), contents_of(sublocations.get_objects()));
    // The whole list comes from a single request.
    EXPECT_EQ(1u, m_env.m_server.count(sublocations_path));

    // The zone message must leave the sublocations alone. The next one is applied although its
    // kind and action are spelled in other letter cases.
    m_dispatcher->handle_notify(notify("ZONE", "created", R"({"uid":"z1","name":"zone"})"));
    m_dispatcher->handle_notify(notify("sublocation", "Created", R"({"uid":"s3","name":"three"})"));
    EXPECT_EQ((contents{{"s1", "later"}, {"s2", "two"}, {"s3", "three"}}), contents_of(sublocations.get_objects()));
}

TEST_F(manager_test, an_answer_that_cannot_be_read_makes_no_manager_and_takes_no_registration)
{
    int earlier_registration = 0;
    // Registered before the manager so that the dispatcher has a callback whose calls can be
    // counted after the failed construction.
    m_dispatcher->on_sublocation_creating([&](const json_notify&) { ++earlier_registration; });
    // Well-formed JSON, but the list member holds an object where an array is needed.
    m_env.m_server.push_answer(sublocations_path, list_answer("sublocations", R"({"uid":"s1"})"));
    EXPECT_EQ(core_error("\"sublocations\" is not an array!"), failure_of([&] {
                  manager sublocations(object_infos::sublocation, *m_loader, *m_dispatcher,
                                       m_env.m_loop->get_timers());
              }));
    // If the failed constructor had left a registration behind, this message would call into a
    // manager that no longer exists. The count shows that the earlier callback still works.
    m_dispatcher->handle_notify(notify("SUBLOCATION", "created", R"({"uid":"s1"})"));
    EXPECT_EQ(1, earlier_registration);
}

// One element that cannot be stored neither keeps the manager from being made
// nor the rest of the list from being stored: it is left out with an error
// line that names its uid, or its place when the uid is unreadable.
TEST_F(manager_test, list_elements_that_cannot_be_stored_are_left_out_with_an_error_line)
{
    // Places count from 0. s2 (place 1) has no updated_at, places 2 and 3 have no uid, s5 (place
    // 4) has a time before 1970, and place 5 is a bare number; the elements at 0 and 6 are stored.
    m_env.m_server.push_answer(
        sublocations_path,
        list_answer("sublocations", "[" + element("s1", "one") + R"(,{"uid":"s2","name":"x"},{"name":"x"},)" +
                                        R"({"name":"x","updated_at":"2024-05-01T12:00:00.000Z"},)" +
                                        R"({"uid":"s5","updated_at":"1969-12-31T23:59:59.000Z"},7,)" +
                                        element("s7", "seven") + "]"));
    manager sublocations(object_infos::sublocation, *m_loader, *m_dispatcher, m_env.m_loop->get_timers());
    EXPECT_EQ((contents{{"s1", "one"}, {"s7", "seven"}}), contents_of(sublocations.get_objects()));
    // The uid is used where it can be read, as for s2 and s5; the others are named by their places
    // 2, 3 and 5.
    for (const char* line : {R"("sublocations" element "s2" left out: )", R"("sublocations" element 2 left out: )",
                             R"("sublocations" element 3 left out: )", R"("sublocations" element "s5" left out: )",
                             R"("sublocations" element 5 left out: )"}) {
        EXPECT_FALSE(m_env.m_records.find(line).empty()) << line;
    }
}

// The messages are applied in order to a manager holding the initial objects, and m_expected is
// the state after the last of them.
struct notify_case
{
    const char* m_title;
    std::vector<std::string> m_messages;
    contents m_expected;
    // What the last message throws.
    failure m_failure;
};

// Lets the test framework print the title of a failing case instead of its raw bytes.
std::ostream& operator<<(std::ostream& _os, const notify_case& _case)
{
    return _os << _case.m_title;
}

class manager_notify : public manager_test, public ::testing::WithParamInterface<notify_case>
{
};

TEST_P(manager_notify, applies_created_updated_and_deleted_to_the_repository)
{
    const notify_case& c = GetParam();
    auto sublocations = make_manager();
    // Without the known starting state the expected contents would mean nothing, so the test stops
    // here if it differs.
    ASSERT_EQ(initial, contents_of(sublocations->get_objects()));
    failure last;
    for (const std::string& message : c.m_messages) {
        // Overwritten on each pass, so the comparison below is about the last message.
        last = failure_of([&] { m_dispatcher->handle_notify(message); });
    }
    EXPECT_EQ(c.m_failure, last);
    EXPECT_EQ(c.m_expected, contents_of(sublocations->get_objects()));
}

// Objects in these messages carry no updated_at and are still stored, whereas a list element
// without it is left out. Order of arrival decides, not the time: after ts 200 "newer" and then ts
// 100 "older", the name is "older". In the error cases the first unreadable member names the
// error, and the repository stays as it was.
INSTANTIATE_TEST_SUITE_P(
    messages, manager_notify,
    ::testing::Values(
        notify_case{"created replaces a stored object",
                    {notify("SUBLOCATION", "created", R"({"uid":"s1","name":"new"})")},
                    {{"s1", "new"}, {"s2", "two"}},
                    no_failure()},
        notify_case{"updated adds a missing object",
                    {notify("sublocation", "UPDATED", R"({"uid":"s3","name":"three"})")},
                    {{"s1", "one"}, {"s2", "two"}, {"s3", "three"}},
                    no_failure()},
        notify_case{"deleted removes", {notify("SUBLOCATION", "deleted", R"({"uid":"s2"})")}, {{"s1", "one"}},
                    no_failure()},
        notify_case{"deleted of an unknown uid changes nothing",
                    {notify("SUBLOCATION", "deleted", R"({"uid":"s9"})")},
                    initial,
                    no_failure()},
        notify_case{"the last message wins whatever its time",
                    {notify("SUBLOCATION", "updated", R"({"uid":"s1","name":"newer"})", R"("ts":200,"ms":0)"),
                     notify("SUBLOCATION", "updated", R"({"uid":"s1","name":"older"})", R"("ts":100,"ms":0)")},
                    {{"s1", "older"}, {"s2", "two"}},
                    no_failure()},
        notify_case{"other kinds and actions are not applied",
                    {notify("ZONE", "deleted", R"({"uid":"s1"})"), notify("SUBLOCATION", "moved", R"({"uid":"s1"})"),
                     notify("SUBLOCATIONS", "deleted", R"({"uid":"s1"})")},
                    initial,
                    no_failure()},
        // "ms" is read first, then "ts", then "uid".
        notify_case{"created without ms, ts and uid",
                    {notify("SUBLOCATION", "created", R"({"name":"x"})", "")},
                    initial,
                    core_error("\"ms\" is not an unsigned int!")},
        notify_case{"deleted without ms, ts and uid",
                    {notify("SUBLOCATION", "deleted", R"({"name":"x"})", "")},
                    initial,
                    core_error("\"ms\" is not an unsigned int!")},
        notify_case{"updated without ts",
                    {notify("SUBLOCATION", "updated", R"({"uid":"s1","name":"x"})", R"("ms":1)")},
                    initial,
                    core_error("\"ts\" is not an unsigned int!")},
        notify_case{"created without uid",
                    {notify("SUBLOCATION", "created", R"({"name":"x"})")},
                    initial,
                    core_error("\"uid\" is not a string!")},
        notify_case{"deleted without plist",
                    {R"({"object":"SUBLOCATION","action":"deleted","ts":1,"ms":2})"},
                    initial,
                    core_error("\"uid\" is not a string!")}));

// One reload of a manager that starts with the initial objects. m_failure and m_request_fails
// together select how the test waits for the reload to end.
struct reload_case
{
    const char* m_title;
    // "notify" messages applied before the reload.
    std::vector<std::string> m_messages;
    // Served to the requests that follow construction, not to the first one.
    answer m_reload;
    // The repository after the reload: the reload applied, or the one before.
    contents m_expected;
    // How the reload ends when it is not applied: an exception out of the
    // answer's handler (its text begins with m_text), or a failed request
    // (logged).
    failure m_failure;
    // When true, the test waits for the logged status; m_failure then stays no_failure, since
    // nothing is thrown.
    bool m_request_fails;
};

std::ostream& operator<<(std::ostream& _os, const reload_case& _case)
{
    return _os << _case.m_title;
}

class manager_reload : public manager_test, public ::testing::WithParamInterface<reload_case>
{
};

TEST_P(manager_reload, replaces_the_repository_only_with_a_whole_list)
{
    const reload_case& c = GetParam();
    auto sublocations = make_manager();
    // These make the state differ from the initial one, so that a case expecting the initial
    // objects has to see the reload happen before its wait can end.
    for (const std::string& message : c.m_messages) {
        m_dispatcher->handle_notify(message);
    }
    // Set before the timer is started, so that the first reload already receives it.
    m_env.m_server.set_answer(sublocations_path, c.m_reload);
    sublocations->set_update_period(100ms);

    if (c.m_request_fails) {
        // A failed request shows only in the log; the unchanged contents could not tell when it
        // was over.
        EXPECT_TRUE(m_env.run_until([&] { return m_env.m_records.seen("Request failed with code: 500"); }));
    } else if (c.m_failure == no_failure()) {
        // Waits for the contents themselves, as a successful reload throws nothing.
        EXPECT_TRUE(m_env.run_until([&] { return contents_of(sublocations->get_objects()) == c.m_expected; }));
    } else {
        // The condition is never true, so the run goes on until the answer's handler throws out of
        // the loop or the wait gives up.
        const failure thrown = failure_of([&] { m_env.run_until([] { return false; }); });
        EXPECT_EQ(c.m_failure.m_kind, thrown.m_kind);
        // Position 0 means that the text begins with the expected part; the rest of a parse error
        // is not pinned down.
        EXPECT_EQ(0u, thrown.m_text.find(c.m_failure.m_text)) << thrown.m_text;
    }
    // Stops further reloads before the final state is read.
    sublocations->disable_timer();
    // One request belongs to construction, so at least a second one proves that a reload was sent.
    EXPECT_GE(m_env.m_server.count(sublocations_path), 2u);
    EXPECT_EQ(c.m_expected, contents_of(sublocations->get_objects()));
}

// An empty argument gives the valid empty list "[]", which one case needs.
answer reload_list(const std::string& _elements)
{
    return list_answer("sublocations", "[" + _elements + "]");
}

// An object missing from the list goes, but one whose element is listed and cannot be stored keeps
// its old version. In the last case s1 becomes "uno", while s2, listed without updated_at, stays
// "two". A body or list member that is unreadable as a whole changes nothing.
INSTANTIATE_TEST_SUITE_P(
    answers, manager_reload,
    ::testing::Values(
        reload_case{"listed objects replace or add, unlisted ones go",
                    {},
                    reload_list(element("s1", "uno") + "," + element("s3", "three")),
                    {{"s1", "uno"}, {"s3", "three"}},
                    no_failure(),
                    false},
        reload_case{"of two elements with one uid the later stays",
                    {},
                    reload_list(element("s1", "first") + "," + element("s1", "second")),
                    {{"s1", "second"}},
                    no_failure(),
                    false},
        reload_case{"an empty list empties the repository", {}, reload_list(""), {}, no_failure(), false},
        reload_case{"an object deleted by a message comes back when still listed",
                    {notify("SUBLOCATION", "deleted", R"({"uid":"s2"})")},
                    reload_list(element("s1", "one") + "," + element("s2", "two")),
                    initial,
                    no_failure(),
                    false},
        reload_case{"an object created by a message goes when not listed",
                    {notify("SUBLOCATION", "created", R"({"uid":"s3","name":"three"})")},
                    reload_list(element("s1", "one") + "," + element("s2", "two")),
                    initial,
                    no_failure(),
                    false},
        reload_case{"a failed request leaves every object", {}, answer{500, "down"}, initial, no_failure(), true},
        reload_case{"a body that is not JSON leaves every object",
                    {},
                    answer{200, "<html>"},
                    initial,
                    core_error("parse error: "),
                    false},
        reload_case{"a list member that is not an array leaves every object",
                    {},
                    list_answer("sublocations", "{}"),
                    initial,
                    core_error("\"sublocations\" is not an array!"),
                    false},
        reload_case{"an element without a uid is left out and the rest applied",
                    {},
                    reload_list(element("s1", "uno") + R"(,{"name":"no uid"},)" + element("s3", "three")),
                    {{"s1", "uno"}, {"s3", "three"}},
                    no_failure(),
                    false},
        reload_case{"an element left out keeps the object stored under its uid",
                    {},
                    reload_list(element("s1", "uno") + R"(,{"uid":"s2","name":"no time"})"),
                    {{"s1", "uno"}, {"s2", "two"}},
                    no_failure(),
                    false}));

// ---- trackable objects: every stored one has a readable project and company

using trackable_manager = objects_repository_manager_impl<trackable_object, trackable_object_impl>;

// uid -> project uid of every stored trackable object.
std::map<std::string, std::string> projects_of(const objects_repository<trackable_object>& _repository)
{
    std::map<std::string, std::string> result;
    _repository.for_each([&result](const trackable_object& _object) {
        // Both uids are joined, as in "p1/c1", so one comparison notices a change to either.
        result[_object.get_uid()] = _object.get_project_uid() + "/" + _object.get_company_uid();
        return true;
    });
    return result;
}

// Supplies uid and updated_at itself, so whether an element can be stored depends on the members
// passed in. Without members no comma is added, which keeps the JSON valid.
std::string trackable(const std::string& _uid, const std::string& _members)
{
    return R"({"uid":")" + _uid + R"(","updated_at":"2024-05-01T12:00:00.000Z")" +
           (_members.empty() ? "" : "," + _members) + "}";
}

const std::string trackable_objects_path = "/api/private/track_obj/";

// A message whose object could not be read later by the positions of that
// object is refused whole; the object stored before stays, so that its
// positions keep their project and company.
TEST_F(manager_test, a_trackable_object_message_with_unreadable_members_is_refused)
{
    m_env.m_server.push_answer(trackable_objects_path,
                               list_answer("trackableObjects",
                                           "[" + trackable("tk1", R"("project_uid":"p1","company_uid":"c1")") + "]"));
    trackable_manager objects(object_infos::trackable_object, *m_loader, *m_dispatcher, m_env.m_loop->get_timers());
    const std::map<std::string, std::string> before{{"tk1", "p1/c1"}};
    ASSERT_EQ(before, projects_of(objects.get_objects()));

    // Covers a wrong kind, a missing member, a null and an array, for both updated and created,
    // and finally an unreadable uid beside readable members.
    const struct
    {
        const char* action;
        const char* plist;
        failure expected;
    } refused[] = {
        {"updated", R"({"uid":"tk1","project_uid":5,"company_uid":"c9"})",
         core_error("\"project_uid\" is not a string!")},
        {"updated", R"({"uid":"tk1","project_uid":"p9"})", core_error("\"company_uid\" is not a string!")},
        {"updated", R"({"uid":"tk1","project_uid":"p9","company_uid":null})",
         core_error("\"company_uid\" is not a string!")},
        {"created", R"({"uid":"tk2","project_uid":["p"],"company_uid":"c2"})",
         core_error("\"project_uid\" is not a string!")},
        {"updated", R"({"uid":7,"project_uid":"p9","company_uid":"c9"})", core_error("\"uid\" is not a string!")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.plist);
        EXPECT_EQ(c.expected, failure_of([&] {
                      m_dispatcher->handle_notify(notify("TRACKABLE_OBJECT", c.action, c.plist));
                  }));
        // Checked after each message, so a partly applied one is noticed at once: tk1 must keep
        // p1/c1 and tk2 must not appear.
        EXPECT_EQ(before, projects_of(objects.get_objects()));
    }
    // The same object with readable members is applied, so the earlier refusals have not blocked
    // tk1 or the manager.
    m_dispatcher->handle_notify(
        notify("TRACKABLE_OBJECT", "updated", R"({"uid":"tk1","project_uid":"p9","company_uid":"c9"})"));
    EXPECT_EQ((std::map<std::string, std::string>{{"tk1", "p9/c9"}}), projects_of(objects.get_objects()));
}

// In a list, such an object is left out with an error line and the rest is
// stored, at start-up and on a reload.
TEST_F(manager_test, trackable_objects_with_unreadable_members_are_left_out_of_a_list)
{
    const std::string good = R"("project_uid":"p","company_uid":"c")";
    // The unreadable elements stand between two good ones, so tk4 shows that storing goes on after
    // a failure.
    m_env.m_server.push_answer(
        trackable_objects_path,
        list_answer("trackableObjects", "[" + trackable("tk1", good) + "," +
                                            trackable("tk2", R"("project_uid":1,"company_uid":"c")") + "," +
                                            trackable("tk3", R"("project_uid":"p")") + "," + trackable("tk4", good) +
                                            "]"));
    trackable_manager objects(object_infos::trackable_object, *m_loader, *m_dispatcher, m_env.m_loop->get_timers());
    EXPECT_EQ((std::map<std::string, std::string>{{"tk1", "p/c"}, {"tk4", "p/c"}}), projects_of(objects.get_objects()));
    // The cause is searched in the text found for the element, so the line has to name both. If no
    // such line exists, the search fails and so does the check.
    EXPECT_NE(std::string::npos, m_env.m_records.find(R"("trackableObjects" element "tk2" left out)")
                                     .find(R"("project_uid" is not a string!)"));
    EXPECT_NE(std::string::npos, m_env.m_records.find(R"("trackableObjects" element "tk3" left out)")
                                     .find(R"("company_uid" is not a string!)"));

    // The reload: tk1 turns unreadable (its stored version stays), tk4 is
    // gone from the list, tk5 is new.
    m_env.m_server.set_answer(trackable_objects_path,
                              list_answer("trackableObjects", "[" + trackable("tk1", R"("company_uid":"c")") + "," +
                                                                  trackable("tk5", good) + "]"));
    objects.set_update_period(100ms);
    // tk1 keeps p/c although its new element lacks project_uid; tk4 goes because it is no longer
    // listed, and tk5 is added.
    const std::map<std::string, std::string> reloaded{{"tk1", "p/c"}, {"tk5", "p/c"}};
    EXPECT_TRUE(m_env.run_until([&] { return projects_of(objects.get_objects()) == reloaded; }));
    objects.disable_timer();
    EXPECT_FALSE(m_env.m_records.find(R"("trackableObjects" element "tk1" left out)").empty());
}

TEST_F(manager_test, reloads_stop_with_disable_timer_and_resume_one_period_after_set_update_period)
{
    auto sublocations = make_manager();
    // Stays in place for any number of reloads, unlike the queued answer that construction uses
    // up.
    m_env.m_server.set_answer(sublocations_path, reload_list(element("s1", "one")));
    sublocations->set_update_period(50ms);
    // Construction accounts for one request, so three show that the timer fires repeatedly and not
    // just once.
    ASSERT_TRUE(m_env.run_until([&] { return m_env.m_server.count(sublocations_path) >= 3; }));

    sublocations->disable_timer();
    // Gives a request sent just before the timer stopped time to reach the server, so that it
    // falls into the count taken next.
    m_env.run_for(100ms);
    const std::size_t requests = m_env.m_server.count(sublocations_path);
    // Ten periods of 50 ms: a timer still running would raise the count.
    m_env.run_for(500ms);
    EXPECT_EQ(requests, m_env.m_server.count(sublocations_path));

    // The same call that started the timer also restarts it after disable_timer.
    sublocations->set_update_period(50ms);
    EXPECT_TRUE(m_env.run_until([&] { return m_env.m_server.count(sublocations_path) > requests; }));
}

TEST_F(manager_test, nothing_calls_into_a_manager_or_loader_that_is_gone)
{
    answer slow = reload_list(element("s9", "late"));
    // Long enough for the manager or the loader to be destroyed between a request and its answer.
    slow.m_delay = 300ms;
    // make_manager queues its own undelayed answer for construction, so the slow one reaches the
    // reloads.
    m_env.m_server.set_answer(sublocations_path, slow);

    // A manager destroyed while its reload answer is on its way, and then
    // messages of its kind.
    {
        auto sublocations = make_manager();
        sublocations->set_update_period(20ms);
        // Two requests mean that the reload has reached the server; its answer is still held back
        // when the block ends and destroys the manager.
        ASSERT_TRUE(m_env.m_server.wait_for_requests(sublocations_path, 1) &&
                    m_env.run_until([&] { return m_env.m_server.count(sublocations_path) >= 2; }));
    }
    // Longer than the 300 ms delay, so the answer arrives while the manager is already gone.
    m_env.run_for(500ms);
    // Neither message may reach the destroyed manager, which had registered for its kind.
    m_dispatcher->handle_notify(notify("SUBLOCATION", "created", R"({"uid":"s3"})"));
    m_dispatcher->handle_notify(notify("SUBLOCATION", "deleted", R"({"uid":"s1"})"));

    // A loader destroyed while a reload answer is on its way, and then timer
    // ticks: the manager keeps its objects and asks nothing more.
    auto sublocations = make_manager();
    sublocations->set_update_period(20ms);
    // Taken after construction, so a higher count below means that a reload is under way.
    const std::size_t before = m_env.m_server.count(sublocations_path);
    ASSERT_TRUE(m_env.run_until([&] { return m_env.m_server.count(sublocations_path) > before; }));
    // From here the manager outlives both the loader and the dispatcher. Its timer still ticks,
    // and its own destruction at the end of the test has to work without them.
    m_loader.reset();
    m_dispatcher.reset();
    // Lets the delayed answer come due and many 20 ms ticks pass before the count is taken.
    m_env.run_for(600ms);
    const std::size_t after = m_env.m_server.count(sublocations_path);
    m_env.run_for(300ms);
    // Another 300 ms, about fifteen periods, must add no request.
    EXPECT_EQ(after, m_env.m_server.count(sublocations_path));
    // The late answer lists s9 alone, so the initial contents show that it was not applied.
    EXPECT_EQ(initial, contents_of(sublocations->get_objects()));
}

}  // namespace
}  // namespace context_utils_test
