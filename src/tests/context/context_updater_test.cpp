/*
 * Builds a context_updater against a scripted site server and a local ZeroMQ bus, and checks what
 * ends up in the context holder. The constructor requests the trackable objects and the
 * sublocations and subscribes to "#notify"; later changes come as bus messages, which take effect
 * when the test runs the environment's loop with run_until or run_for. Several tests publish a
 * batch, wait for the effect of its last message and then check the earlier ones, which relies on
 * the bus keeping the order. Exceptions that leave a message handler are collected in m_escaped,
 * where the tests count them.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "context/context_updater.h"
#include "core/exception.h"
#include "support/site_context.h"

namespace {

using kelvane_test::notify;
using kelvane_test::site_object;
using namespace std::chrono_literals;

// The bus of the test: an XPUB socket, so that the test sees the connector's
// subscription arrive before it publishes.
class test_bus
{
public:
    test_bus()
        : m_socket(m_context, zmq::socket_type::xpub)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        // In milliseconds. Without it a subscription that never comes would block recv, and the
        // test, forever; with it recv gives an empty result, which next_subscription turns into an
        // empty string.
        m_socket.set(zmq::sockopt::rcvtimeo, 10000);
        // The wildcard lets the system pick a free port, so the real address exists only after the
        // bind and has to be read back from the socket.
        m_socket.bind("tcp://127.0.0.1:*");
        m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
    }

    const std::string& endpoint() const { return m_endpoint; }

    // The next subscription message ("\x01" and the channel), empty after 10 seconds.
    std::string next_subscription()
    {
        zmq::message_t message;
        if (!m_socket.recv(message)) {
            return std::string();
        }
        return message.to_string();
    }

    // ZeroMQ matches a subscription against the first bytes of the message, so the channel name
    // must stand in front of the text in the same frame. A frame that matches no subscription is
    // dropped, not kept for later subscribers.
    void publish(const std::string& _frame) { m_socket.send(zmq::buffer(_frame), zmq::send_flags::none); }
    void publish_notify(const std::string& _text) { publish("#notify" + _text); }

private:
    // Must stay in front of m_socket: the socket is created from the context and has to be closed
    // before the context is destroyed.
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_endpoint;
};

class context_updater_test : public ::testing::Test
{
protected:
    context_updater_test()
        : m_env(m_bus.endpoint())
    {
        m_env.m_server.set_answer(kelvane_test::trackable_objects_path(), {200,
                                  kelvane_test::trackable_objects_list({
                                      site_object("tk1", R"("project_uid":"p1","company_uid":"c1")"),
                                      site_object("tk2", R"("project_uid":"p2","company_uid":"c2")"),
                                  })});
        m_env.m_server.set_answer(kelvane_test::sublocations_path(), {200,
                                  kelvane_test::sublocations_list({
                                      site_object("sl1", R"("project_uid":"p1","company_uid":"c1")"),
                                  })});
    }

    // Each call is a complete attempt with its own requests. If the constructor throws, the
    // exception reaches the caller and no updater is left behind.
    std::unique_ptr<orvix::context_updater> make_updater()
    {
        return std::make_unique<orvix::context_updater>(m_env.m_context, *m_env.m_http_client, *m_env.m_bus,
                                                        *m_env.m_loop, m_env.m_logger);
    }

    // Answers false for an unknown uid, but only after a successful load: before that the holder's
    // getter itself throws check_failed_exception. The same holds for the two helpers below.
    bool has_trackable_object(const std::string& _uid) const
    {
        return static_cast<bool>(m_env.m_context.get_trackable_objects().try_get(_uid));
    }
    bool has_sublocation(const std::string& _uid) const
    {
        return static_cast<bool>(m_env.m_context.get_sublocations().try_get(_uid));
    }
    std::string project_of(const std::string& _uid) const
    {
        const auto object = m_env.m_context.get_trackable_objects().try_get(_uid);
        return object ? object->get_project_uid() : std::string("<none>");
    }

    // Must stay in front of m_env, whose initialiser reads the endpoint; members are built in the
    // order of declaration.
    test_bus m_bus;
    kelvane_test::site_context_environment m_env;
};

TEST_F(context_updater_test, loads_both_lists_and_follows_notify_messages)
{
    auto updater = make_updater();
    EXPECT_EQ(m_env.m_server.count(kelvane_test::trackable_objects_path()), 1u);
    EXPECT_EQ(m_env.m_server.count(kelvane_test::sublocations_path()), 1u);
    EXPECT_EQ(m_env.m_context.get_trackable_objects().size(), 2u);
    EXPECT_EQ(m_env.m_context.get_sublocations().size(), 1u);
    // Waiting for the subscription also makes the publishing below dependable, since the bus now
    // knows a receiver for the channel.
    EXPECT_EQ(m_bus.next_subscription(), "\x01#notify");

    // Kinds are compared without regard to case; other kinds are not kept.
    m_bus.publish_notify(notify("TRACKABLE_OBJECT", "updated", R"({"uid":"tk1","project_uid":"p9","company_uid":"c9"})"));
    m_bus.publish_notify(notify("trackable_object", "Created", R"({"uid":"tk3","project_uid":"p3","company_uid":"c3"})"));
    m_bus.publish_notify(notify("SUBLOCATION", "created", R"({"uid":"sl2","project_uid":"p2"})"));
    m_bus.publish_notify(notify("TRACKABLE_OBJECT", "deleted", R"({"uid":"tk2"})"));
    m_bus.publish_notify(notify("ZONE", "created", R"({"uid":"z1"})"));
    m_bus.publish_notify(notify("SUBLOCATION", "deleted", R"({"uid":"sl1"})"));
    // The deletion of "sl1" was published last, so once it shows, the five messages before it have
    // been handled too, including the one for the zone, which leaves no trace to wait for.
    ASSERT_TRUE(m_env.run_until([&] { return !has_sublocation("sl1"); }));

    EXPECT_EQ(project_of("tk1"), "p9");
    EXPECT_EQ(project_of("tk3"), "p3");
    EXPECT_FALSE(has_trackable_object("tk2"));
    EXPECT_TRUE(has_sublocation("sl2"));
    EXPECT_TRUE(m_env.m_escaped.empty());

    // A message that cannot be read ends its handler with an exception; the
    // next one is handled all the same.
    m_bus.publish_notify(R"({"object":"TRACKABLE_OBJECT","action":"created","plist":{"project_uid":"p"}})");
    m_bus.publish_notify(notify("TRACKABLE_OBJECT", "created", R"({"uid":"tk4","project_uid":"p4","company_uid":"c4"})"));
    ASSERT_TRUE(m_env.run_until([&] { return has_trackable_object("tk4"); }));
    // The one exception belongs to the message whose "plist" has no "uid".
    EXPECT_EQ(m_env.m_escaped.size(), 1u);

    // Once the updater is gone, the holder keeps its objects and hears no more.
    updater.reset();
    m_bus.publish_notify(notify("TRACKABLE_OBJECT", "deleted", R"({"uid":"tk1"})"));
    // Nothing is expected to change, so there is no condition to wait for; the loop runs for a
    // fixed time to give the message a chance to do harm.
    m_env.run_for(300ms);
    EXPECT_TRUE(has_trackable_object("tk1"));
    EXPECT_EQ(m_env.m_escaped.size(), 1u);
}

TEST_F(context_updater_test, a_notify_published_during_the_initial_loads_is_handled_afterwards)
{
    // Keeps the answer back until release(), which blocks make_updater() on this thread. That is
    // why the publishing has to happen on another one.
    m_env.m_server.hold(kelvane_test::sublocations_path());
    // While the updater's constructor waits for the sublocations, the test
    // publishes once the subscription has reached the bus, then lets the list go.
    auto publisher = std::async(std::launch::async, [&] {
        if (!m_env.m_server.wait_for_requests(kelvane_test::sublocations_path(), 1)) {
            return std::string("no sublocations request");
        }
        // A ZeroMQ socket must not be used by two threads at once. This thread leaves the bus
        // alone until publisher.get() has returned, which also orders the two threads' accesses.
        const std::string subscription = m_bus.next_subscription();
        m_bus.publish_notify(notify("TRACKABLE_OBJECT", "created", R"({"uid":"tk5","project_uid":"p5","company_uid":"c5"})"));
        m_env.m_server.release(kelvane_test::sublocations_path());
        return subscription;
    });
    auto updater = make_updater();
    EXPECT_EQ(publisher.get(), "\x01#notify");
    // The message was published before the constructor could finish, but its handler has not run
    // yet; it takes effect in run_until below.
    EXPECT_FALSE(has_trackable_object("tk5"));
    EXPECT_TRUE(m_env.run_until([&] { return has_trackable_object("tk5"); }));
    EXPECT_EQ(project_of("tk5"), "p5");
}

TEST_F(context_updater_test, a_failed_attempt_installs_nothing_and_the_next_one_installs_both)
{
    // The status is 200, so the attempt fails on the content of the answer and not on the request.
    m_env.m_server.set_answer(kelvane_test::sublocations_path(), {200, "this is not json"});
    EXPECT_THROW(make_updater(), orvix::libs::core::exception);
    // The first list had been requested when the second one failed, so the checks below show that
    // it is not installed on its own.
    EXPECT_EQ(m_env.m_server.count(kelvane_test::trackable_objects_path()), 1u);
    // Nothing of the failed attempt is in the holder.
    EXPECT_THROW(m_env.m_context.get_trackable_objects(), orvix::libs::core::check_failed_exception);
    EXPECT_THROW(m_env.m_context.get_sublocations(), orvix::libs::core::check_failed_exception);

    // The failed attempt's subscription is gone: a message reaches nothing.
    EXPECT_EQ(m_bus.next_subscription(), "\x01#notify");
    m_bus.publish_notify(notify("TRACKABLE_OBJECT", "created", R"({"uid":"tk6","project_uid":"p6","company_uid":"c6"})"));
    m_env.run_for(300ms);
    EXPECT_TRUE(m_env.m_escaped.empty());

    m_env.m_server.set_answer(kelvane_test::sublocations_path(), {200,
                              kelvane_test::sublocations_list({site_object("sl7", "")})});
    auto updater = make_updater();
    // One request from the failed attempt and one from this: the list is fetched again, not
    // carried over.
    EXPECT_EQ(m_env.m_server.count(kelvane_test::trackable_objects_path()), 2u);
    EXPECT_TRUE(has_trackable_object("tk1"));
    EXPECT_FALSE(has_trackable_object("tk6"));
    EXPECT_TRUE(has_sublocation("sl7"));

    // The new attempt's managers hear the bus.
    m_bus.publish_notify(notify("SUBLOCATION", "updated", R"({"uid":"sl8"})"));
    // "sl8" is in no list, so an "updated" message for an unknown uid stores the object as
    // "created" would.
    EXPECT_TRUE(m_env.run_until([&] { return has_sublocation("sl8"); }));
}

// An object that the site server lists or the bus announces with a project or
// company that cannot be read is not stored: start-up goes on with the rest,
// and a message leaves the object stored before, so that its positions keep
// being built.
TEST_F(context_updater_test, objects_with_unreadable_members_are_refused_and_leave_the_rest)
{
    // The unreadable element, with a number as its project, stands between two good ones, so
    // finding "tk3" shows that loading went on past it.
    m_env.m_server.set_answer(kelvane_test::trackable_objects_path(), {200,
                              kelvane_test::trackable_objects_list({
                                  site_object("tk1", R"("project_uid":"p1","company_uid":"c1")"),
                                  site_object("tk2", R"("project_uid":5,"company_uid":"c2")"),
                                  site_object("tk3", R"("project_uid":"p3","company_uid":"c3")"),
                              })});
    std::unique_ptr<orvix::context_updater> updater;
    const auto lines = m_env.log_lines_of([&] { updater = make_updater(); });
    EXPECT_TRUE(has_trackable_object("tk1"));
    EXPECT_FALSE(has_trackable_object("tk2"));
    EXPECT_TRUE(has_trackable_object("tk3"));
    // Both texts must be in the same line, which ties the reason to the element "tk2".
    const auto left_out = std::find_if(lines.begin(), lines.end(), [](const std::string& _line) {
        return _line.find(R"("trackableObjects" element "tk2" left out: )") != std::string::npos &&
               _line.find(R"("project_uid" is not a string!)") != std::string::npos;
    });
    EXPECT_NE(left_out, lines.end());
    EXPECT_EQ(m_bus.next_subscription(), "\x01#notify");

    // A project that is an object, a missing company and a company that is a boolean. The first
    // two aim at the stored "tk1", the third at "tk9", which must not appear.
    const char* const refused[] = {
        R"({"uid":"tk1","project_uid":{"x":1},"company_uid":"c9"})",
        R"({"uid":"tk1","project_uid":"p9"})",
        R"({"uid":"tk9","project_uid":"p9","company_uid":false})",
    };
    for (const char* plist : refused) {
        m_bus.publish_notify(notify("TRACKABLE_OBJECT", "updated", plist));
    }
    m_bus.publish_notify(notify("TRACKABLE_OBJECT", "updated", R"({"uid":"tk3","project_uid":"p8","company_uid":"c8"})"));
    ASSERT_TRUE(m_env.run_until([&] { return project_of("tk3") == "p8"; }));
    // One exception for each refused message; the readable update of "tk3" after them adds none.
    EXPECT_EQ(m_env.m_escaped.size(), 3u);
    EXPECT_EQ(project_of("tk1"), "p1");
    EXPECT_FALSE(has_trackable_object("tk9"));
}

}  // namespace
