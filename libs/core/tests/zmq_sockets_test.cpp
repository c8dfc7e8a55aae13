/*
 * Exercises ZeroMQ sockets over loopback TCP, with the events loop delivering incoming messages to
 * callbacks. One side binds to a wildcard port, the other connects to the endpoint read back from
 * it, and run_until turns the loop until the expected messages are recorded. Where a test needs a
 * peer outside the loop, it uses a zmq_asio socket and calls it directly. Besides delivery, the
 * tests cover failed calls, and callbacks that replace themselves, destroy their socket or throw.
 */
#include <gtest/gtest.h>

#include <zmq.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/exception.h"
#include "core/impl/zmq/socket_impl.h"
#include "core/logger.h"
#include "core/zmq/manager.h"
#include "core/zmq/socket.h"
#include "support/logged_loop_test.h"
#include "support/loop_runner.h"
#include "zmq_asio/socket.h"

namespace core = orvix::libs::core;
namespace zmq_asio = orvix::zmq_asio;
using namespace std::chrono_literals;
using kelvane_test::run_for;
using kelvane_test::run_until;

namespace {

using texts = std::vector<std::string>;
using socket_type = core::zmq::socket::type;

core::zmq::message frame(const std::string& _text)
{
    return core::zmq::message(_text);
}

// Gives short access to the loop's io_context and manager, and a PULL socket that records whole
// messages.
class zmq_sockets_test : public kelvane_test::logged_loop_test
{
protected:
    boost::asio::io_context& io_context() { return m_loop->get_io_context(); }
    core::zmq::manager& zmq() { return m_loop->get_zmq(); }

    // A PULL socket bound to a free loopback port that records what it gets,
    // the further frames of a multi-part message joined to the first by "|".
    core::zmq::socket::ptr bind_recording_pull(texts& _received)
    {
        // The "*" lets the system choose a port; get_last_endpoint then gives the real address to
        // connect to.
        auto pull = zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
        // The owning pointer goes to the caller on return, while the socket object stays where it
        // is, so the callback can use this plain pointer for as long as the socket lives.
        core::zmq::socket* raw = pull.get();
        pull->set_receive_callback([raw, &_received](core::zmq::message& _message) {
            std::string text = _message.to_string();
            bool more = _message.more();
            // Each part says whether another follows. For a, b, c: a and b report more, c does
            // not, and the text becomes "a|b|c". libzmq delivers the parts of a message together,
            // so the rest is there once the first has come.
            while (more) {
                const core::zmq::message part = raw->receive_more();
                text += "|" + part.to_string();
                more = part.more();
            }
            _received.push_back(text);
        });
        return pull;
    }
};

TEST(zmq_socket_type, maps_to_the_zmq_socket_kinds)
{
    // The values 5 and -1 have no enumerator here and must give -1, not some valid socket kind.
    const std::vector<std::pair<socket_type, int>> cases = {
        {socket_type::push, ZMQ_PUSH}, {socket_type::pull, ZMQ_PULL}, {socket_type::pub, ZMQ_PUB},
        {socket_type::req, ZMQ_REQ},   {socket_type::rep, ZMQ_REP},   {static_cast<socket_type>(5), -1},
        {static_cast<socket_type>(-1), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::zmq::enum_to_constant(c.first), c.second) << static_cast<int>(c.first);
    }
    EXPECT_EQ(static_cast<int>(core::zmq::flags::sndmore), ZMQ_SNDMORE);
}

TEST_F(zmq_sockets_test, push_to_pull_in_order_with_multi_part_messages_read_by_receive_more)
{
    texts received;
    auto pull = bind_recording_pull(received);
    const std::string endpoint = pull->get_last_endpoint();
    // rfind with position 0 can match only at the start, so a result of 0 means the endpoint has
    // this prefix.
    EXPECT_EQ(endpoint.rfind("tcp://127.0.0.1:", 0), 0u) << endpoint;

    auto push = zmq().connect(socket_type::push, endpoint);
    // A connecting PUSH queues its frames while the connection is still being made, so there is no
    // need to wait for the peer.
    push->send(frame("one"));
    push->send(frame("a"), core::zmq::flags::sndmore);
    push->send(frame("b"), core::zmq::flags::sndmore);
    push->send(frame("c"), core::zmq::flags::none);
    push->send(frame(""));
    push->send(frame("two"));

    // Six frames make four messages: a, b and c count as one, and the empty frame is a message of
    // its own.
    ASSERT_TRUE(run_until([&received]() { return received.size() == 4; }));
    EXPECT_EQ(received, texts({"one", "a|b|c", "", "two"}));
    // Gives a wrongly split part, such as "b" delivered by itself, time to raise the count.
    run_for(50ms);
    EXPECT_EQ(received.size(), 4u);
    expect_nothing_logged();
}

TEST_F(zmq_sockets_test, req_and_rep_exchange_requests_and_replies)
{
    auto rep = zmq().bind(socket_type::rep, "tcp://127.0.0.1:*");
    core::zmq::socket* rep_raw = rep.get();
    rep->set_receive_callback([rep_raw](core::zmq::message& _request) {
        // A REP socket must answer a request before it can take the next one; replying inside the
        // callback keeps that order.
        rep_raw->send(frame("re: " + _request.to_string()));
    });

    auto req = zmq().connect(socket_type::req, rep->get_last_endpoint());
    texts replies;
    req->set_receive_callback([&replies](core::zmq::message& _reply) { replies.push_back(_reply.to_string()); });

    req->send(frame("ping 1"));
    // A REQ socket takes no second request before the reply: libzmq's
    // state error reaches the caller, from try_send as from send.
    EXPECT_THROW(req->try_send(frame("too early")), boost::system::system_error);
    EXPECT_THROW(req->send(frame("too early")), boost::system::system_error);
    // The two refused sends must not disturb the request under way: its reply still arrives.
    ASSERT_TRUE(run_until([&replies]() { return replies.size() == 1; }));

    // The reply has been received, so the socket may send again.
    EXPECT_TRUE(req->try_send(frame("ping 2")));
    ASSERT_TRUE(run_until([&replies]() { return replies.size() == 2; }));
    EXPECT_EQ(replies, texts({"re: ping 1", "re: ping 2"}));
    expect_nothing_logged();
}

TEST_F(zmq_sockets_test, pub_reaches_a_subscriber)
{
    auto pub = zmq().bind(socket_type::pub, "tcp://127.0.0.1:*");
    boost::asio::io_context subscriber_io_context;
    // Its io_context is not run here; the loop below polls the socket with try_receive instead.
    zmq_asio::socket subscriber(subscriber_io_context, zmq_asio::socket_type::sub);
    subscriber.connect(pub->get_last_endpoint());
    // Subscriptions match by prefix: "tick" lets "tick 1" through and holds back "other".
    subscriber.subscribe("tick");

    // The subscription reaches the publisher some time after the connect:
    // publish until a frame arrives.
    zmq_asio::message received;
    bool arrived = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        // Sent ahead of the matching frame in each round, so without the filter "other" could be
        // the first to arrive.
        pub->send(frame("other"));
        // True even before the subscription is there: a PUB socket drops what nobody wants instead
        // of refusing to send.
        EXPECT_TRUE(pub->try_send(frame("tick 1")));
        std::this_thread::sleep_for(10ms);
        arrived = subscriber.try_receive(received);
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(received.to_string(), "tick 1");
}

TEST_F(zmq_sockets_test, try_send_without_a_peer_returns_false_and_sends_nothing)
{
    // Bound, not connected: a bound PUSH has no queue until a peer connects, whereas a connecting
    // one could accept the frame at once.
    auto push = zmq().bind(socket_type::push, "tcp://127.0.0.1:*");
    EXPECT_FALSE(push->try_send(frame("dropped")));
    // A refused first part must not leave a multi-part message open, or "kept" would be sent as
    // its continuation.
    EXPECT_FALSE(push->try_send(frame("dropped too"), core::zmq::flags::sndmore));

    // Once a peer is there, the next try is queued, and it is the first frame
    // the peer gets.
    boost::asio::io_context pull_io_context;
    zmq_asio::socket pull(pull_io_context, zmq_asio::socket_type::pull);
    pull.connect(push->get_last_endpoint());
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The connection is made in the background, so the send is tried until it is accepted. The
    // loop ends at the first success, and "kept" is queued once.
    while (!sent && std::chrono::steady_clock::now() < deadline) {
        sent = push->try_send(frame("kept"));
        if (!sent) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(sent);
    // Had a refused frame been queued after all, it would come out here ahead of "kept".
    EXPECT_EQ(pull.receive().to_string(), "kept");
}

TEST_F(zmq_sockets_test, calls_a_socket_kind_does_not_support_throw_system_errors)
{
    auto pull = zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
    auto push = zmq().connect(socket_type::push, pull->get_last_endpoint());
    EXPECT_THROW(pull->send(frame("x")), boost::system::system_error);
    // try_send returns false only where sending is not possible for now; a socket that can never
    // send must throw, or a caller would retry for ever.
    EXPECT_THROW(pull->try_send(frame("x")), boost::system::system_error);
    EXPECT_THROW(push->receive_more(), boost::system::system_error);
}

TEST_F(zmq_sockets_test, a_callback_set_again_gets_the_frames_that_follow)
{
    auto pull = zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
    auto push = zmq().connect(socket_type::push, pull->get_last_endpoint());
    texts received;
    auto record = [&received](const std::string& _label) {
        return [&received, _label](core::zmq::message& _message) {
            received.push_back(_label + _message.to_string());
        };
    };

    pull->set_receive_callback(record("first:"));
    push->send(frame("1"));
    ASSERT_TRUE(run_until([&received]() { return received.size() == 1; }));

    // A receive may already be waiting since the first callback was in place; what it brings must
    // still go to the new one.
    pull->set_receive_callback(record("second:"));
    push->send(frame("2"));
    ASSERT_TRUE(run_until([&received]() { return received.size() == 2; }));

    // A callback that replaces itself runs to its end with its own state.
    core::zmq::socket* raw = pull.get();
    pull->set_receive_callback([raw, &received, record, label = std::string("third:")](core::zmq::message& _message) {
        raw->set_receive_callback(record("fourth:"));
        // Uses label and received from the callback just replaced, so the socket has to keep that
        // callback until it returns. "3" is therefore recorded as "third:3", and only "4" and "5"
        // go to the fourth.
        received.push_back(label + _message.to_string());
    });
    push->send(frame("3"));
    push->send(frame("4"));
    push->send(frame("5"));
    ASSERT_TRUE(run_until([&received]() { return received.size() == 5; }));
    run_for(50ms);
    EXPECT_EQ(received, texts({"first:1", "second:2", "third:3", "fourth:4", "fourth:5"}));
    expect_nothing_logged();
}

TEST_F(zmq_sockets_test, a_callback_that_destroys_its_socket_ends_receiving)
{
    auto pull = zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
    auto push = zmq().connect(socket_type::push, pull->get_last_endpoint());
    texts received;
    pull->set_receive_callback([&pull, &received](core::zmq::message& _message) {
        received.push_back(_message.to_string());
        // The last statement, since it destroys the socket that holds this callback. "2" may
        // already be waiting there, and must not lead to another call.
        pull.reset();
    });
    push->send(frame("1"));
    push->send(frame("2"));
    ASSERT_TRUE(run_until([&pull]() { return !pull; }));
    // Turns the loop after the socket is gone, so that anything left of its receiving would run
    // now and show in the list or the log.
    run_for(100ms);
    EXPECT_EQ(received, texts({"1"}));
    expect_nothing_logged();
}

TEST_F(zmq_sockets_test, a_socket_destroyed_with_a_receive_pending_calls_nothing)
{
    auto pull = zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
    auto push = zmq().connect(socket_type::push, pull->get_last_endpoint());
    int calls = 0;
    pull->set_receive_callback([&calls](core::zmq::message&) { ++calls; });
    push->send(frame("1"));
    ASSERT_TRUE(run_until([&calls]() { return calls == 1; }));
    // The next receive is pending; a frame may be on its way to it.
    push->send(frame("2"));
    pull.reset();
    // Whatever the pending receive left on the loop runs here. It must find that the socket is
    // gone and leave the callback alone, so calls stays 1.
    run_for(100ms);
    EXPECT_EQ(calls, 1);
    expect_nothing_logged();
}

TEST_F(zmq_sockets_test, a_callback_that_throws_reaches_the_loop_and_receiving_goes_on)
{
    auto pull = zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
    auto push = zmq().connect(socket_type::push, pull->get_last_endpoint());
    texts received;
    pull->set_receive_callback([&received](core::zmq::message& _message) {
        // Recorded before the throw, so the first run ends by exception with one entry and the
        // second run has only "good" to wait for.
        received.push_back(_message.to_string());
        if (_message.to_string() == "bad") {
            throw std::runtime_error("cannot handle it");
        }
    });
    push->send(frame("bad"));
    push->send(frame("good"));
    EXPECT_THROW(run_until([&received]() { return received.size() == 2; }), std::runtime_error);
    ASSERT_TRUE(run_until([&received]() { return received.size() == 2; }));
    EXPECT_EQ(received, texts({"bad", "good"}));
}

TEST_F(zmq_sockets_test, endpoints_that_zmq_rejects_throw_with_the_endpoint_and_libzmq_text)
{
    // Kept alive to the end of the test, so its port stays taken for the first case.
    auto first = zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
    const std::string endpoint = first->get_last_endpoint();

    struct failure_case
    {
        bool bind;
        socket_type type;
        std::string address;
        // The complete text of the exception, compared for equality.
        std::string text;
    };
    // The cases fail for different reasons: an endpoint in use, one without a transport, one with
    // nothing after the transport, an unknown transport, and a socket kind that does not exist.
    // The last has a well-formed endpoint, so only the kind can be at fault.
    const std::vector<failure_case> cases = {
        {true, socket_type::pull, endpoint,
         "zmq::socket_impl::bind to " + endpoint + ": " + zmq_strerror(EADDRINUSE)},
        {true, socket_type::rep, "not-an-endpoint", "zmq::socket_impl::bind to not-an-endpoint: Invalid argument"},
        {false, socket_type::push, "tcp://", "zmq::socket_impl::connect to tcp://: Invalid argument"},
        {false, socket_type::req, "nosuch://127.0.0.1:1",
         std::string("zmq::socket_impl::connect to nosuch://127.0.0.1:1: ") + zmq_strerror(EPROTONOSUPPORT)},
        {false, static_cast<socket_type>(9), "tcp://127.0.0.1:1",
         "zmq::socket_impl::connect to tcp://127.0.0.1:1: Invalid argument"},
    };
    for (const auto& c : cases) {
        try {
            if (c.bind) {
                zmq().bind(c.type, c.address);
            } else {
                zmq().connect(c.type, c.address);
            }
            ADD_FAILURE() << "no exception for " << c.address;
        } catch (const core::exception& e) {
            EXPECT_EQ(e.get_string_error(), c.text);
        }
    }
    // The expected texts above are partly built with zmq_strerror itself; this literal makes sure
    // that it gives a readable message.
    EXPECT_EQ(zmq_strerror(EADDRINUSE), std::string("Address already in use"));
}

TEST_F(zmq_sockets_test, each_loop_has_its_own_manager_for_its_whole_life)
{
    core::zmq::manager& manager = m_loop->get_zmq();
    EXPECT_EQ(&m_loop->get_zmq(), &manager);
    auto other_loop = m_core->create_events_loop("other loop");
    EXPECT_NE(&other_loop->get_zmq(), &manager);

    // A socket of the other loop receives on that loop only.
    auto pull = other_loop->get_zmq().bind(socket_type::pull, "tcp://127.0.0.1:*");
    // The two sockets belong to different managers and meet over TCP, so each can depend on its
    // own loop.
    auto push = zmq().connect(socket_type::push, pull->get_last_endpoint());
    int calls = 0;
    pull->set_receive_callback([&calls](core::zmq::message&) { ++calls; });
    push->send(frame("1"));
    // Turns m_loop only. The frame must wait until the other loop's io_context is run below, which
    // then makes the one call.
    run_for(100ms);
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(kelvane_test::run_until(other_loop->get_io_context(), [&calls]() { return calls == 1; }));
}

}  // namespace
