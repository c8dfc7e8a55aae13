/*
 * Exercises the asynchronous socket against real libzmq peers over inproc and local TCP. Most
 * tests start a receive, make a peer send, and then run the io_context until a condition on the
 * collected results holds. Handlers run only while the io_context runs, so the checks made between
 * a call and the next run show that nothing completes inside the call itself. The sockets of the
 * fixture's tests share its io_context and the test's thread; the one producer thread has an
 * io_context and a socket of its own.
 */
#include "zmq_asio/socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <zmq.h>

#include "support/io_helpers.h"
#include "test_peers.h"
#include "zmq_asio/error.h"

namespace {

using namespace std::chrono_literals;
using orvix::zmq_asio::context;
using orvix::zmq_asio::message;
using orvix::zmq_asio::send_flags;
using orvix::zmq_asio::socket;
using orvix::zmq_asio::socket_type;
using zmq_asio_test::bind_any_port;
using zmq_asio_test::receiver;
using zmq_asio_test::repeater;

// The result of one asynchronous receive.
struct outcome
{
    bool done = false;
    boost::system::error_code error;
    std::string frame;

    // The handler writes through `this`, so the outcome must stay in place until the handler has
    // run or has been destroyed. `done` tells a successful empty frame from a handler that was not
    // called.
    socket::receive_handler handler()
    {
        return [this](const boost::system::error_code& _error, message _frame) {
            done = true;
            error = _error;
            frame = _frame.to_string();
        };
    }
};

// Gives each test its own io_context. A test's local sockets are destroyed before this member, so
// a receive still pending at the end is aborted into an io_context that does not run again, and
// its handler is dropped without touching the test's dead locals.
class zmq_asio_socket : public ::testing::Test
{
protected:
    bool run_until(const std::function<bool()>& _done) { return zmq_asio_test::run_until(m_io_context, _done); }

    // Runs what is ready now, without waiting.
    void run_ready()
    {
        // An io_context that ran out of work stays stopped, and poll() would then return without
        // running anything.
        m_io_context.restart();
        m_io_context.poll();
    }

    boost::asio::io_context m_io_context;
};

// Counts the frames from index `_from` on that start with `_prefix`. Empty frames never count, and
// a `_from` at or past the end gives 0. For {"a0", "b0", "b1"}, from 1 with 'b', the result is 2.
std::size_t count_prefix(const std::vector<std::string>& _frames, std::size_t _from, char _prefix)
{
    std::size_t count = 0;
    for (std::size_t i = _from; i < _frames.size(); ++i) {
        count += !_frames[i].empty() && _frames[i][0] == _prefix ? 1 : 0;
    }
    return count;
}

TEST_F(zmq_asio_socket, sub_receives_only_subscribed_prefixes_in_order)
{
    socket pub(m_io_context, socket_type::pub);
    const std::string endpoint = bind_any_port(pub);
    socket sub(m_io_context, socket_type::sub);
    sub.subscribe("a");
    sub.subscribe("bc");
    sub.connect(endpoint);
    receiver got(sub);

    {
        // A subscription reaches the publisher some time after the connect.
        repeater probe(m_io_context, 5ms, [&] { pub.send(message("a-probe")); });
        ASSERT_TRUE(run_until([&] { return !got.frames().empty(); }));
    }
    // Matching is by leading bytes and case: "b" is shorter than the prefix "bc", "Abc" differs in
    // case, and the empty frame begins with neither prefix, so these are dropped, while "abc"
    // matches "a". The final "a-end" matches too and marks the end of the sequence.
    for (const char* frame : {"a1", "b1", "bc1", "bcd", "x", "abc", "", "b", "bc", "Abc", "a-end"}) {
        pub.send(message(frame));
    }
    // back() needs a non-empty list, which the wait for the first probe has ensured. Frames of one
    // connection keep their order, so once "a-end" is here no earlier frame can still follow.
    ASSERT_TRUE(run_until([&] { return got.frames().back() == "a-end"; }));

    std::vector<std::string> delivered;
    for (const auto& frame : got.frames()) {
        // The number of probes that got through depends on timing, so they are left out of the
        // comparison.
        if (frame != "a-probe") {
            delivered.push_back(frame);
        }
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"a1", "bc1", "bcd", "abc", "bc", "a-end"}));
    EXPECT_FALSE(got.failed());
}

// Frames flow all the time; the subscriptions change inside a receive
// handler and, while a receive is pending, from outside one.
TEST_F(zmq_asio_socket, subscriptions_change_while_frames_flow)
{
    socket pub(m_io_context, socket_type::pub);
    const std::string endpoint = bind_any_port(pub);
    socket sub(m_io_context, socket_type::sub);
    sub.subscribe("a");
    sub.connect(endpoint);

    // Each tick sends one frame of either prefix with the same number, so after a switch there are
    // both frames that must arrive and frames that must stay out.
    int sequence = 0;
    repeater pump(m_io_context, 1ms, [&] {
        pub.send(message("a" + std::to_string(sequence)));
        pub.send(message("b" + std::to_string(sequence)));
        ++sequence;
    });

    std::size_t seen_a = 0;
    std::optional<std::size_t> switched_at;
    receiver got(sub, [&](const std::string& _frame) {
        seen_a += _frame[0] == 'a' ? 1 : 0;
        // Switches once, at the tenth "a" frame; the optional keeps later frames from switching
        // again.
        if (!switched_at && seen_a == 10) {
            sub.unsubscribe("a");
            sub.subscribe("b");
            switched_at = seen_a;  // frames delivered so far: all "a"
        }
    });

    ASSERT_TRUE(run_until([&] { return switched_at && count_prefix(got.frames(), *switched_at, 'b') >= 10; }));
    // The first 10 frames are "a" and the rest must be "b": with 22 frames in total, 12 of them
    // are "b", which is 22 - 10.
    EXPECT_EQ(count_prefix(got.frames(), 0, 'b'), got.frames().size() - *switched_at);
    EXPECT_EQ(count_prefix(got.frames(), *switched_at, 'a'), 0u) << "an \"a\" frame after its unsubscribe";

    // From outside the handler, with a receive pending.
    std::size_t resubscribed_at = 0;
    // Posting makes the change run on the io_context's thread but outside a receive handler. At
    // least 20 frames have arrived by now, so the recorded position cannot be 0, and 0 can stand
    // for "not run yet".
    boost::asio::post(m_io_context, [&] {
        sub.subscribe("a");
        resubscribed_at = got.frames().size();
    });
    ASSERT_TRUE(run_until([&] { return resubscribed_at > 0 && count_prefix(got.frames(), resubscribed_at, 'a') >= 5; }));

    // Waiting for 10 further "a" frames gives unwanted "b" frames time to show up, since the pump
    // goes on sending both.
    std::size_t unsubscribed_at = 0;
    boost::asio::post(m_io_context, [&] {
        sub.unsubscribe("b");
        unsubscribed_at = got.frames().size();
    });
    ASSERT_TRUE(run_until([&] { return unsubscribed_at > 0 && count_prefix(got.frames(), unsubscribed_at, 'a') >= 10; }));
    // At most the one frame already handed to a completing receive may still be "b".
    EXPECT_LE(count_prefix(got.frames(), unsubscribed_at, 'b'), 1u);
    EXPECT_FALSE(got.failed());
}

// The frames are queued, and their readiness signal already spent, before the
// first receive starts: the receive must still find every one of them.
TEST_F(zmq_asio_socket, pull_takes_a_burst_queued_before_the_receive_starts)
{
    socket pull(m_io_context, socket_type::pull);
    pull.bind("inproc://zmq-asio-burst");
    socket push(m_io_context, socket_type::push);
    push.connect("inproc://zmq-asio-burst");

    // These sends block when the queue is full, and nothing on this thread reads meanwhile, so the
    // count has to stay below the high-water marks (libzmq's default is 1000 frames a side).
    const int count = 500;
    for (int i = 0; i < count; ++i) {
        push.send(message(std::to_string(i)));
    }
    run_ready();

    receiver got(pull);
    EXPECT_TRUE(got.frames().empty()) << "the handler ran inside async_receive";
    ASSERT_TRUE(run_until([&] { return got.frames().size() >= count; }));
    // The wait accepts 500 or more; the exact size then rules out duplicates.
    ASSERT_EQ(got.frames().size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(got.frames()[i], std::to_string(i));
    }
}

TEST_F(zmq_asio_socket, pull_receives_many_frames_over_tcp_without_loss)
{
    socket pull(m_io_context, socket_type::pull);
    const std::string endpoint = bind_any_port(pull);
    receiver got(pull);

    const int count = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> refusals{0};
    // A socket belongs to the thread that runs its io_context, so the producer cannot use the
    // fixture's.
    std::thread producer([&] {
        // A socket of its own, on the producer's thread.
        boost::asio::io_context io_context;
        socket push(io_context, socket_type::push);
        push.connect(endpoint);
        for (int i = 0; i < count && !stop; ++i) {
            message frame(std::to_string(i));
            // A refused frame is left unchanged, so the same one is tried again and the order
            // holds. Checking `stop` here lets the thread end even when the reader gave up and the
            // queue stays full; a blocking send could hang the join.
            while (!push.try_send(frame) && !stop) {
                ++refusals;
                std::this_thread::sleep_for(1ms);
            }
        }
    });

    const bool all = run_until([&] { return got.frames().size() >= count; });
    // Stop and join come before the assertions: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would terminate the process.
    stop = true;
    producer.join();
    ASSERT_TRUE(all) << got.frames().size() << " frames";
    ASSERT_EQ(got.frames().size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(got.frames()[i], std::to_string(i));
    }
}

// libzmq signals a frame once. A call on the socket that processes libzmq's
// pending commands after that signal (connect, bind, send, option changes)
// takes it away from the readiness wait, so the pending receive must be
// re-checked after such a call or it would sleep with a frame waiting.
TEST_F(zmq_asio_socket, pending_receive_is_rechecked_after_calls_that_take_the_signal)
{
    // The calls to make on the SUB socket while a frame waits. The failed send belongs here
    // because libzmq processes pending commands even though a SUB socket cannot send. The name of
    // a case also ends its endpoint, so names must be unique.
    const std::vector<std::pair<std::string, std::function<void(socket&)>>> calls = {
        {"connect", [](socket& _sub) { _sub.connect("inproc://zmq-asio-recheck-elsewhere"); }},
        {"bind", [](socket& _sub) { _sub.bind("inproc://zmq-asio-recheck-bound"); }},
        {"failed send", [](socket& _sub) { EXPECT_THROW(_sub.send(message("x")), boost::system::system_error); }},
        {"subscribe", [](socket& _sub) { _sub.subscribe("other"); }},
        {"set_linger", [](socket& _sub) { _sub.set_linger(0ms); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        // inproc names are released only after the socket is gone: one per case.
        const std::string endpoint = "inproc://zmq-asio-recheck-" + call.first;
        socket pub(m_io_context, socket_type::pub);
        pub.bind(endpoint);
        socket sub(m_io_context, socket_type::sub);
        sub.subscribe("a");
        sub.connect(endpoint);
        {
            receiver probe(sub);
            repeater probing(m_io_context, 1ms, [&] { pub.send(message("a-probe")); });
            // Once a probe has arrived, the subscription is known to have reached the publisher;
            // without that, "a-frame" could be dropped at the sender.
            ASSERT_TRUE(run_until([&] { return !probe.frames().empty(); }));
        }
        message ignored;
        // Drains leftover probes, since one of them would otherwise complete the receive under
        // test in place of "a-frame".
        while (sub.try_receive(ignored)) {
        }
        run_ready();

        outcome got;
        sub.async_receive(got.handler());
        run_ready();  // the readiness wait is armed now
        // Over inproc the frame and its signal arrive inside this call.
        pub.send(message("a-frame"));
        // Made before the io_context runs again, so the wait has had no chance to see the signal
        // that this call takes away.
        call.second(sub);
        if (!run_until([&] { return got.done; })) {
            ADD_FAILURE() << "the receive slept with a frame waiting";
            // The handler points at `got`, which dies with this iteration. Cancelling and running
            // the io_context completes it first; otherwise the next iteration would run it on a
            // dead object.
            sub.cancel();
            run_until([&] { return got.done; });
            continue;
        }
        EXPECT_FALSE(got.error) << got.error.message();
        EXPECT_EQ(got.frame, "a-frame");
    }
}

TEST_F(zmq_asio_socket, req_rep_round_trips)
{
    socket rep(m_io_context, socket_type::rep);
    const std::string endpoint = bind_any_port(rep);
    socket req(m_io_context, socket_type::req);
    req.connect(endpoint);

    // Answers a request, then waits for the next one. The reply must go out before the next
    // receive, because a REP socket alternates strictly between the two. Calling serve() from the
    // handler does not nest, as async_receive never runs a handler itself; an error ends the
    // chain.
    std::function<void()> serve = [&] {
        rep.async_receive([&](const boost::system::error_code& _error, message _request) {
            if (!_error) {
                rep.send(message("re:" + _request.to_string()));
                serve();
            }
        });
    };
    serve();

    for (int round = 0; round < 6; ++round) {
        const std::string request = "ping" + std::to_string(round);
        outcome reply;
        // Half of the rounds start the receive before the request is sent.
        if (round % 2 == 0) {
            // libzmq refuses to receive on a REQ socket that has not sent its request (EFSM). The
            // asynchronous receive must stay pending through that state and complete with the
            // reply, here in rounds 0, 2 and 4.
            req.async_receive(reply.handler());
            req.send(message(request));
        } else {
            req.send(message(request));
            req.async_receive(reply.handler());
        }
        ASSERT_TRUE(run_until([&] { return reply.done; })) << "round " << round;
        EXPECT_FALSE(reply.error) << reply.error.message();
        EXPECT_EQ(reply.frame, "re:" + request);
    }
    rep.cancel();
}

TEST_F(zmq_asio_socket, receive_started_before_any_frame_completes_when_one_arrives)
{
    socket pull(m_io_context, socket_type::pull);
    const std::string endpoint = bind_any_port(pull);
    socket push(m_io_context, socket_type::push);
    push.connect(endpoint);

    outcome first;
    pull.async_receive(first.handler());
    // Gives the receive a chance to complete wrongly and leaves it waiting for readiness, so the
    // frame sent below has to wake it.
    run_ready();
    EXPECT_FALSE(first.done);

    push.send(message("late"));
    ASSERT_TRUE(run_until([&] { return first.done; }));
    EXPECT_FALSE(first.error) << first.error.message();
    EXPECT_EQ(first.frame, "late");
}

TEST_F(zmq_asio_socket, cancel_aborts_the_pending_receive_and_the_socket_stays_usable)
{
    socket pull(m_io_context, socket_type::pull);
    pull.bind("inproc://zmq-asio-cancel");
    socket push(m_io_context, socket_type::push);
    push.connect("inproc://zmq-asio-cancel");

    outcome aborted;
    pull.async_receive(aborted.handler());
    run_ready();
    pull.cancel();
    EXPECT_FALSE(aborted.done) << "the handler ran inside cancel";
    pull.cancel();  // nothing pending: no effect
    ASSERT_TRUE(run_until([&] { return aborted.done; }));
    EXPECT_EQ(aborted.error, boost::asio::error::operation_aborted);

    // Nothing is left for the io_context to wait for.
    m_io_context.restart();
    // run_for returns early, with the io_context stopped, as soon as no work is left. A forgotten
    // wait would keep it running for the full 30 seconds and leave it not stopped.
    m_io_context.run_for(30s);
    EXPECT_TRUE(m_io_context.stopped()) << "a cancelled receive left work behind";

    outcome next;
    // No run separates this receive from the send, so it also covers a frame that arrives before
    // the io_context has run again.
    pull.async_receive(next.handler());
    push.send(message("after cancel"));
    ASSERT_TRUE(run_until([&] { return next.done; }));
    EXPECT_FALSE(next.error);
    EXPECT_EQ(next.frame, "after cancel");
}

TEST_F(zmq_asio_socket, destruction_with_a_receive_pending_aborts_it_through_the_io_context)
{
    // Declared outside the block because the handler writes to it after the socket is gone.
    outcome aborted;
    {
        socket pull(m_io_context, socket_type::pull);
        pull.bind("tcp://127.0.0.1:*");
        pull.async_receive(aborted.handler());
        run_ready();
    }
    EXPECT_FALSE(aborted.done) << "the handler ran inside the destructor";
    ASSERT_TRUE(run_until([&] { return aborted.done; }));
    EXPECT_EQ(aborted.error, boost::asio::error::operation_aborted);
}

TEST(zmq_asio_socket_lifetime, io_context_destroyed_after_the_socket_drops_the_pending_handler)
{
    // The handler holds a copy of the token, so the use count shows whether it still exists: it
    // falls back to 1 only when the handler's copies are destroyed.
    const auto token = std::make_shared<int>(0);
    bool called = false;
    {
        auto io_context = std::make_unique<boost::asio::io_context>();
        auto pull = std::make_unique<socket>(*io_context, socket_type::pull);
        pull->bind("tcp://127.0.0.1:*");
        pull->async_receive([token, &called](const boost::system::error_code&, message) { called = true; });
        io_context->poll();
        // The socket goes first and the io_context is not run in between, so the aborted handler
        // is still queued when the io_context is destroyed.
        pull.reset();
        io_context.reset();
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(token.use_count(), 1) << "the handler was not released";
}

TEST_F(zmq_asio_socket, receive_handler_may_destroy_its_own_socket)
{
    // Frames already queued complete the receive at once; a frame that
    // arrives later completes it from the readiness wait.
    for (const bool queued_first : {true, false}) {
        SCOPED_TRACE(queued_first ? "frames queued first" : "frames arrive while waiting");
        const std::string endpoint = std::string("inproc://zmq-asio-self-destroy-") + (queued_first ? "1" : "2");
        auto pull = std::make_unique<socket>(m_io_context, socket_type::pull);
        pull->bind(endpoint);
        socket push(m_io_context, socket_type::push);
        push.connect(endpoint);
        if (queued_first) {
            // The second frame stays unread: a receive path that went on reading after the handler
            // would meet the destroyed socket or call the handler again.
            push.send(message("one"));
            push.send(message("two"));
        }

        int calls = 0;
        pull->async_receive([&](const boost::system::error_code& _error, message _frame) {
            ++calls;
            EXPECT_FALSE(_error);
            EXPECT_EQ(_frame.view(), "one");
            pull.reset();
        });
        if (!queued_first) {
            // Without this run the frames would be queued before the wait is armed, and the second
            // case would repeat the first.
            run_ready();
            EXPECT_EQ(calls, 0);
            push.send(message("one"));
            push.send(message("two"));
        }
        ASSERT_TRUE(run_until([&] { return calls > 0; }));
        // Gives a stray second call the chance to run before the count is checked.
        run_ready();
        EXPECT_EQ(calls, 1);
    }
}

// A handler that starts the next receive gets every frame in order, whether
// the frames wait in the queue or arrive one by one while it waits.
TEST_F(zmq_asio_socket, receives_started_from_their_handlers_keep_the_order)
{
    socket pull(m_io_context, socket_type::pull);
    const std::string endpoint = bind_any_port(pull);
    socket push(m_io_context, socket_type::push);
    push.connect(endpoint);

    std::vector<std::string> frames;
    std::vector<boost::system::error_code> errors;
    // Declared before it is assigned because the lambda names it to start the next receive.
    // async_receive takes its handler by value, so this one stays usable.
    socket::receive_handler handler;
    handler = [&](const boost::system::error_code& _error, message _frame) {
        if (_error) {
            errors.push_back(_error);
            return;
        }
        frames.push_back(_frame.to_string());
        pull.async_receive(handler);
    };
    pull.async_receive(handler);
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back(std::to_string(i));
        push.send(message(expected.back()));
        // Pauses after frames 0, 50, 100 and 150. The 50 frames between two pauses pile up unread,
        // because the io_context does not run meanwhile, while the frame after a drain meets a
        // receiver that is already waiting.
        if (i % 50 == 0) {
            // Let the receiver drain the queue and wait again.
            ASSERT_TRUE(run_until([&] { return frames.size() == expected.size(); }));
        }
    }
    ASSERT_TRUE(run_until([&] { return frames.size() == expected.size(); }));
    EXPECT_EQ(frames, expected);
    pull.cancel();
    ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
    // Exactly one abort is expected, since the handler does not start another receive after an
    // error.
    EXPECT_EQ(errors, std::vector<boost::system::error_code>{boost::asio::error::operation_aborted});
}

// One endpoint that libzmq rejects: `bind` selects bind or connect, and `expected` is the libzmq
// error number that both overloads must report.
struct endpoint_case
{
    bool bind;
    std::string endpoint;
    int expected;
};

TEST_F(zmq_asio_socket, rejected_endpoints_carry_libzmq_texts)
{
    const std::vector<endpoint_case> cases = {
        {false, "nonsense", EINVAL},
        {true, "nonsense", EINVAL},
        {false, "udp2://127.0.0.1:1", EPROTONOSUPPORT},
        {true, "tcp://127.0.0.1:notaport", EINVAL},
        {false, "tcp://", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        socket pull(m_io_context, socket_type::pull);
        const auto expected = orvix::zmq_asio::make_error_code(c.expected);
        // For the first case this is "connect to nonsense: " followed by libzmq's text for EINVAL.
        const std::string text = (c.bind ? "bind to " : "connect to ") + c.endpoint + ": " + zmq_strerror(c.expected);
        try {
            c.bind ? pull.bind(c.endpoint) : pull.connect(c.endpoint);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), expected);
            EXPECT_EQ(std::string(e.what()), text);
        }
        boost::system::error_code error;
        // The same call through the overload that reports by `error`; an exception here would
        // escape and fail the test.
        c.bind ? pull.bind(c.endpoint, error) : pull.connect(c.endpoint, error);
        EXPECT_EQ(error, expected);
    }

    socket first(m_io_context, socket_type::pull);
    const std::string endpoint = bind_any_port(first);
    socket second(m_io_context, socket_type::pull);
    try {
        // `first` is still open and holds the port, so the second bind must fail.
        second.bind(endpoint);
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), orvix::zmq_asio::make_error_code(EADDRINUSE));
        EXPECT_EQ(std::string(e.what()), "bind to " + endpoint + ": " + zmq_strerror(EADDRINUSE));
    }
}

TEST_F(zmq_asio_socket, misuse_is_reported)
{
    using orvix::zmq_asio::make_error_code;
    socket push(m_io_context, socket_type::push);
    socket sub(m_io_context, socket_type::sub);

    try {
        push.subscribe("a");
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(EINVAL));
    }
    try {
        sub.send(message("x"));
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(ENOTSUP));
    }

    outcome on_push;
    // PUSH cannot receive, yet async_receive does not throw: the refusal reaches the handler
    // through the io_context, like other results.
    push.async_receive(on_push.handler());
    outcome first;
    outcome second;
    sub.async_receive(first.handler());
    sub.async_receive(second.handler());
    EXPECT_FALSE(on_push.done || second.done) << "a refusal ran inside async_receive";
    ASSERT_TRUE(run_until([&] { return on_push.done && second.done; }));
    EXPECT_EQ(on_push.error, make_error_code(ENOTSUP));
    EXPECT_EQ(second.error, boost::asio::error::already_started);
    // The refused second receive must not displace the first, which stays pending until the close
    // below.
    EXPECT_FALSE(first.done);

    sub.close();
    ASSERT_TRUE(run_until([&] { return first.done; }));
    EXPECT_EQ(first.error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(sub.is_open());
    EXPECT_THROW(sub.send(message("x")), boost::system::system_error);
    outcome closed;
    // A closed socket still accepts the call and reports ENOTSOCK to the handler, whereas the
    // direct send above throws.
    sub.async_receive(closed.handler());
    ASSERT_TRUE(run_until([&] { return closed.done; }));
    EXPECT_EQ(closed.error, make_error_code(ENOTSOCK));
}

TEST_F(zmq_asio_socket, try_send_without_a_peer_would_block_and_keeps_the_frame)
{
    socket lonely(m_io_context, socket_type::push);
    message frame("keep me");
    // This socket has neither connected nor bound; the next one is bound but has no peer yet. Both
    // must refuse the frame without changing it.
    EXPECT_FALSE(lonely.try_send(frame));
    EXPECT_EQ(frame.view(), "keep me");

    socket push(m_io_context, socket_type::push);
    const std::string endpoint = bind_any_port(push);
    EXPECT_FALSE(push.try_send(frame));
    EXPECT_EQ(frame.view(), "keep me");

    // Once a peer has connected the same frame goes out.
    socket pull(m_io_context, socket_type::pull);
    pull.connect(endpoint);
    // The condition itself sends: while the connection is being made, try_send returns false and
    // keeps the frame, so the same frame is tried again.
    ASSERT_TRUE(run_until([&] { return push.try_send(frame); }));
    EXPECT_TRUE(frame.empty());
    outcome got;
    pull.async_receive(got.handler());
    ASSERT_TRUE(run_until([&] { return got.done; }));
    EXPECT_EQ(got.frame, "keep me");
}

TEST_F(zmq_asio_socket, multi_part_message_is_received_frame_by_frame)
{
    socket pull(m_io_context, socket_type::pull);
    pull.bind("inproc://zmq-asio-multi-part");
    socket push(m_io_context, socket_type::push);
    push.connect("inproc://zmq-asio-multi-part");
    push.send(message("part1"), send_flags::more);
    push.send(message("part2"));

    std::vector<std::string> parts;
    bool more_after_first = false;
    pull.async_receive([&](const boost::system::error_code& _error, message _first) {
        // Inside the lambda a failed ASSERT leaves only the handler; the test then fails at the
        // wait for two parts.
        ASSERT_FALSE(_error);
        more_after_first = _first.more();
        parts.push_back(_first.to_string());
        // A blocking receive cannot hang here, because libzmq delivers the frames of a multi-part
        // message together: once the first is readable, the others are too.
        const message second = pull.receive();
        EXPECT_FALSE(second.more());
        parts.push_back(second.to_string());
    });
    ASSERT_TRUE(run_until([&] { return parts.size() == 2; }));
    EXPECT_TRUE(more_after_first);
    EXPECT_EQ(parts, (std::vector<std::string>{"part1", "part2"}));
}

// Closing a sender whose frames cannot leave, then ending its context, ends
// within the socket's linger instead of waiting for a peer for ever.
TEST_F(zmq_asio_socket, ending_a_context_does_not_wait_for_unsent_frames_for_ever)
{
    // A context of its own, so that ending it concerns this socket alone and not those on the
    // process-wide context.
    auto own_context = context::create();
    {
        socket push(m_io_context, socket_type::push, own_context);
        push.connect("tcp://127.0.0.1:" + std::to_string(kelvane_test::closed_port));
        // Does not block although no peer answers: connecting over TCP gives the socket a queue at
        // once, and the frame waits there.
        push.send(message("never delivered"));
    }
    // The block above has closed the socket, as terminating a context waits for its sockets to
    // close. It also waits for unsent frames until their linger ends, 1000 ms for PUSH. No time is
    // measured: a linger without limit would show as a test that never ends.
    own_context.reset();  // zmq_ctx_term
    SUCCEED();
}

}  // namespace
