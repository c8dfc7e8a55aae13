#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/zmq/message_stream.h"
#include "core/zmq/message_stream_zmq.h"
#include "core/zmq/message_stream_zmq_raw.h"
#include "support/bus_sync.h"
#include "support/logged_loop_test.h"
#include "test_peers.h"
#include "zmq_asio/socket.h"

namespace core = orvix::libs::core;
namespace zmq_asio = orvix::zmq_asio;
using namespace std::chrono_literals;

namespace {

using texts = std::vector<std::string>;

// A recording callback: appends each text it gets, with an optional label.
core::message_stream::callback record(texts& _into, std::string _label = std::string())
{
    return [&_into, _label](boost::string_view _text) { _into.push_back(_label + std::string(_text)); };
}

class message_stream_test : public kelvane_test::logged_loop_test
{
protected:
    void SetUp() override
    {
        kelvane_test::logged_loop_test::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_publisher.bind("tcp://127.0.0.1:*");
        m_address = m_publisher.last_endpoint();
    }

    void publish(const std::string& _frame) { m_publisher.send(zmq_asio::message(_frame)); }

    void sync(core::message_stream& _stream)
    {
        ASSERT_TRUE(kelvane_test::sync_subscriptions(
            _stream, [this](const std::string& _frame) { publish(_frame); },
            [this](const std::function<bool()>& _condition) { run_until(_condition, 50ms); }))
            << "the publisher never saw the subscriptions";
    }

    // Publishes a marker frame on a channel of its own and runs the loop until
    // it arrives: every frame published before it has been handled.
    void flush(core::message_stream& _stream)
    {
        const std::string channel = "~flush" + std::to_string(++m_flushes) + "|";
        bool arrived = false;
        auto token = _stream.subscribe(channel, [&arrived](boost::string_view) { arrived = true; });
        sync(_stream);
        publish(channel + "{}");
        ASSERT_TRUE(run_until([&arrived]() { return arrived; }));
    }

    boost::asio::io_context m_publisher_io_context;
    zmq_asio::socket m_publisher{m_publisher_io_context, zmq_asio::socket_type::pub};
    std::string m_address;
    int m_flushes = 0;
};

TEST_F(message_stream_test, channels_beginning_with_a_letter_are_published_with_a_hash)
{
    struct channel_case
    {
        std::string channel;       // as subscribed
        std::string published;     // as it is published
        std::string not_published; // the other form, which must not reach it
    };
    const std::vector<channel_case> cases = {
        {"notify", "#notify", "notify"},
        {"Zone", "#Zone", "Zone"},
        {"$pos", "$pos", "#$pos"},
        {"#event", "#event", "##event"},
        {"7up", "7up", "#7up"},
        // Not a letter in the POSIX locale: a byte of a UTF-8 sequence.
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "#\xc3\xa9t\xc3\xa9"},
    };

    auto stream = m_loop->create_zmq_message_stream(m_address);
    std::vector<texts> received(cases.size());
    std::vector<core::message_stream::subscription::ptr> tokens;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        tokens.push_back(stream->subscribe(cases[i].channel, record(received[i])));
    }
    sync(*stream);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        publish(cases[i].not_published + "{\"wrong\":" + std::to_string(i) + "}");
        publish(cases[i].published + "{\"case\":" + std::to_string(i) + "}");
    }
    flush(*stream);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(received[i], texts({"{\"case\":" + std::to_string(i) + "}"})) << "channel " << cases[i].channel;
    }
}

TEST_F(message_stream_test, subscribers_get_the_text_from_the_first_brace_and_frames_without_one_are_dropped)
{
    auto stream = m_loop->create_zmq_message_stream(m_address);
    texts received;
    auto token = stream->subscribe("notify", record(received));
    sync(*stream);

    publish("#notify{\"object\":\"ZONE\"}");
    publish("#notify without any brace");
    publish("#notify");
    publish("#notify ts=5 {\"a\":{\"b\":[1,2]}} trailing } text");
    publish("#notify{");
    flush(*stream);

    EXPECT_EQ(received, texts({"{\"object\":\"ZONE\"}", "{\"a\":{\"b\":[1,2]}} trailing } text", "{"}));
    expect_nothing_logged();
}

TEST_F(message_stream_test, raw_stream_delivers_whole_frames_to_the_first_matching_channel_in_ascending_order)
{
    auto stream = m_loop->create_zmq_raw_message_stream(m_address);
    texts received;
    // Subscribed longest first: the order of subscription does not matter.
    auto event = stream->subscribe("#event", record(received, "#event: "));
    auto ev = stream->subscribe("#ev", record(received, "#ev: "));
    auto pos = stream->subscribe("$pos", record(received, "$pos: "));
    auto position = stream->subscribe("$position", record(received, "$position: "));
    sync(*stream);

    publish("#event{\"type\":\"pws\"}");
    publish("#evening no brace");
    publish("#e not subscribed");
    publish("$position{}");
    publish("$pos");
    publish("other{}");
    flush(*stream);

    EXPECT_EQ(received, texts({"#ev: #event{\"type\":\"pws\"}", "#ev: #evening no brace", "$pos: $position{}",
                               "$pos: $pos"}));
}

// The bus does not wait for a subscriber: a burst that arrives while the loop
// is busy elsewhere must wait in the socket's queue, not be dropped. The
// burst is larger than what the connection's buffers and a small queue hold.
TEST_F(message_stream_test, a_burst_that_arrives_while_the_loop_is_busy_is_kept)
{
    auto stream = m_loop->create_zmq_raw_message_stream(m_address);
    std::size_t received = 0;
    auto token = stream->subscribe("$pos", [&received](boost::string_view) { ++received; });
    sync(*stream);

    constexpr std::size_t burst = 40000;
    const std::string frame = "$pos{\"data\":\"" + std::string(500, 'x') + "\"}";
    // Paced below what the connection carries, so that only the subscriber's
    // queue decides what is kept; the loop runs no handler meanwhile.
    for (std::size_t sent = 0; sent < burst; ++sent) {
        publish(frame);
        if (sent % 20 == 19) {
            std::this_thread::sleep_for(1ms);
        }
    }
    flush(*stream);
    EXPECT_EQ(received, burst);
}

// A flood waiting in the socket is delivered in order, while a handler
// posted and a timer made due in the middle of it get their turn long before
// the flood is through; a stop in the middle of it ends delivery at once and
// loses nothing.
TEST_F(message_stream_test, a_flood_keeps_its_order_lets_other_handlers_run_and_stops_cleanly)
{
    auto stream = m_loop->create_zmq_message_stream(m_address);
    std::vector<int> numbers;
    constexpr std::size_t interrupt_at = 100;
    constexpr std::size_t stop_at = 1000;
    boost::optional<std::size_t> posted_at;
    boost::optional<std::size_t> timer_at;
    core::timer::ptr timer;
    bool counting = false;
    auto token = stream->subscribe("$pos", [&](boost::string_view _text) {
        if (!counting) {
            return;
        }
        numbers.push_back(std::stoi(std::string(_text.substr(_text.find(':') + 1))));
        if (numbers.size() == interrupt_at) {
            m_loop->post([&]() { posted_at = numbers.size(); });
            timer = m_loop->create_timer(std::chrono::steady_clock::now(), "due",
                                         [&](core::timer::time_point) { timer_at = numbers.size(); },
                                         CORE_LOCATION);
        }
        if (numbers.size() == stop_at) {
            m_loop->stop();
        }
    });
    sync(*stream);
    counting = true;

    // Paced so that the publisher's own queue never overflows.
    constexpr int flood = 5000;
    for (int i = 0; i < flood; ++i) {
        publish("$pos{\"n\":" + std::to_string(i) + "}");
        if (i % 20 == 19) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Let the flood reach the socket's queue before the loop runs.
    std::this_thread::sleep_for(200ms);

    auto guard = m_loop->create_timer(std::chrono::steady_clock::now() + 10s, "guard",
                                      [this](core::timer::time_point) { m_loop->stop(); }, CORE_LOCATION);
    m_loop->run();
    // Nothing after the frame whose callback stopped the loop.
    EXPECT_EQ(numbers.size(), stop_at);
    // Unset when they did not run before the stop.
    EXPECT_LT(posted_at.value_or(stop_at), 400u);
    EXPECT_LT(timer_at.value_or(stop_at), 400u);

    // Running again, the rest follows.
    ASSERT_TRUE(run_until([&]() { return numbers.size() >= static_cast<std::size_t>(flood); })) << numbers.size();
    std::vector<int> expected(flood);
    for (int i = 0; i < flood; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(numbers, expected);
    expect_nothing_logged();
}

TEST_F(message_stream_test, empty_channel_takes_every_frame_from_all_other_channels)
{
    auto stream = m_loop->create_zmq_raw_message_stream(m_address);
    texts received;
    auto pos = stream->subscribe("$pos", record(received, "$pos: "));
    auto all = stream->subscribe("", record(received, "all: "));
    // Every frame, probes included, goes to the empty channel: wait for one.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
        publish("probe");
        run_until([&]() { return !received.empty(); }, 50ms);
    }
    ASSERT_FALSE(received.empty());
    received.clear();

    publish("$pos{}");
    publish("anything");
    publish("end");
    ASSERT_TRUE(run_until([&]() { return !received.empty() && received.back() == "all: end"; }));
    // Probes still in flight may come first.
    while (!received.empty() && received.front() == "all: probe") {
        received.erase(received.begin());
    }
    EXPECT_EQ(received, texts({"all: $pos{}", "all: anything", "all: end"}));
}

TEST_F(message_stream_test, subscriptions_of_one_channel_are_called_in_order_while_their_tokens_live)
{
    auto stream = m_loop->create_zmq_raw_message_stream(m_address);
    texts received;
    auto first = stream->subscribe("$pos", record(received, "1: "));
    auto second = stream->subscribe("$pos", record(received, "2: "));
    sync(*stream);

    publish("$pos{\"n\":1}");
    flush(*stream);
    EXPECT_EQ(received, texts({"1: $pos{\"n\":1}", "2: $pos{\"n\":1}"}));

    // Dropping the first token ends its delivery; the channel stays
    // subscribed for the second.
    received.clear();
    first.reset();
    publish("$pos{\"n\":2}");
    flush(*stream);
    EXPECT_EQ(received, texts({"2: $pos{\"n\":2}"}));

    // With no token left the channel still matches; a new subscription to it
    // needs no new synchronisation with the publisher.
    received.clear();
    second.reset();
    publish("$pos{\"n\":3}");
    flush(*stream);
    EXPECT_TRUE(received.empty());
    auto third = stream->subscribe("$pos", record(received, "3: "));
    publish("$pos{\"n\":4}");
    flush(*stream);
    EXPECT_EQ(received, texts({"3: $pos{\"n\":4}"}));
}

TEST_F(message_stream_test, callbacks_may_subscribe_and_drop_tokens_during_delivery)
{
    auto stream = m_loop->create_zmq_raw_message_stream(m_address);
    texts received;
    core::message_stream::subscription::ptr self;
    core::message_stream::subscription::ptr later;
    core::message_stream::subscription::ptr added;
    core::message_stream::subscription::ptr other_channel;

    // The first callback drops its own token and the next one's, and
    // subscribes a new callback on the same channel and one on another.
    self = stream->subscribe("$pos", [&](boost::string_view _frame) {
        received.push_back("self: " + std::string(_frame));
        self.reset();
        later.reset();
        added = stream->subscribe("$pos", record(received, "added: "));
        other_channel = stream->subscribe("#event", record(received, "event: "));
    });
    later = stream->subscribe("$pos", record(received, "later: "));
    auto last = stream->subscribe("$pos", record(received, "last: "));
    sync(*stream);

    publish("$pos{\"n\":1}");
    flush(*stream);
    // The dropped token's callback is not called any more, even for the
    // frame in delivery; the added one starts with the next frame.
    EXPECT_EQ(received, texts({"self: $pos{\"n\":1}", "last: $pos{\"n\":1}"}));

    received.clear();
    sync(*stream);
    publish("$pos{\"n\":2}");
    publish("#event{\"n\":3}");
    flush(*stream);
    EXPECT_EQ(received, texts({"last: $pos{\"n\":2}", "added: $pos{\"n\":2}", "event: #event{\"n\":3}"}));
}

TEST_F(message_stream_test, a_callback_that_throws_is_logged_by_the_loop_and_the_stream_goes_on)
{
    auto stream = m_loop->create_zmq_message_stream(m_address);
    texts received;
    auto token = stream->subscribe("$pos", [&](boost::string_view _text) {
        received.push_back(std::string(_text));
        if (received.size() == 1) {
            throw std::runtime_error("bad position");
        }
        m_loop->stop();
    });
    sync(*stream);

    publish("$pos{\"n\":1}");
    publish("$pos{\"n\":2}");
    auto guard = m_loop->create_timer(std::chrono::steady_clock::now() + 10s, "guard",
                                      [this](core::timer::time_point) { m_loop->stop(); },
                                      CORE_LOCATION);
    const auto location = CORE_LOCATION;
    m_loop->run_catch_exceptions(location);

    EXPECT_EQ(received, texts({"{\"n\":1}", "{\"n\":2}"}));
    EXPECT_EQ(m_collector.receive_text(), "&kelvane:main " + std::string(location.short_file()) + ":" +
                                              std::to_string(location.line()) + " Caught exeption");
    EXPECT_EQ(m_collector.receive_text(), "&kelvane:core std::exception::what(): bad position");
    expect_nothing_logged();
}

TEST_F(message_stream_test, a_stream_destroyed_with_frames_pending_calls_nothing_more_and_logs_nothing)
{
    texts received;
    auto stream = m_loop->create_zmq_message_stream(m_address);
    auto token = stream->subscribe("$pos", record(received));
    sync(*stream);

    // Frames queued on the socket, a receive pending: destroyed from outside.
    for (int i = 0; i < 100; ++i) {
        publish("$pos{\"n\":" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(run_until([&]() { return !received.empty(); }));
    const std::size_t delivered = received.size();
    stream.reset();
    token.reset();
    run_for(300ms);
    EXPECT_EQ(received.size(), delivered);
    expect_nothing_logged();
}

TEST_F(message_stream_test, a_stream_destroyed_by_its_own_callback_calls_nothing_more)
{
    texts received;
    auto stream = m_loop->create_zmq_raw_message_stream(m_address);
    core::message_stream::subscription::ptr first;
    first = stream->subscribe("$pos", [&](boost::string_view _frame) {
        received.push_back("first: " + std::string(_frame));
        // The token and the stream go while the frame is being delivered.
        first.reset();
        stream.reset();
    });
    auto second = stream->subscribe("$pos", record(received, "second: "));
    sync(*stream);

    for (int i = 0; i < 100; ++i) {
        publish("$pos{\"n\":" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(run_until([&]() { return !stream; }));
    run_for(300ms);
    // The second callback's token still lives, so it gets the frame in
    // delivery, but nothing after it.
    EXPECT_EQ(received, texts({"first: $pos{\"n\":0}", "second: $pos{\"n\":0}"}));
    expect_nothing_logged();
}

TEST_F(message_stream_test, streams_of_one_address_are_independent)
{
    texts received;
    auto first = m_loop->create_zmq_message_stream(m_address);
    auto second = m_loop->create_zmq_message_stream(m_address);
    auto first_token = first->subscribe("$pos", record(received, "first: "));
    auto second_token = second->subscribe("$pos", record(received, "second: "));
    sync(*first);
    sync(*second);

    publish("$pos{}");
    flush(*first);
    flush(*second);
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, texts({"first: {}", "second: {}"}));

    received.clear();
    first_token.reset();
    first.reset();
    publish("$pos{\"n\":2}");
    flush(*second);
    EXPECT_EQ(received, texts({"second: {\"n\":2}"}));
}

TEST_F(message_stream_test, an_address_that_zeromq_rejects_throws_and_an_unreachable_one_does_not)
{
    for (const std::string address : {"", "127.0.0.1:5555", "bogus://127.0.0.1:5555", "tcp://", "tcp://127.0.0.1"}) {
        EXPECT_THROW(m_loop->create_zmq_message_stream(address), boost::system::system_error) << address;
        EXPECT_THROW(m_loop->create_zmq_raw_message_stream(address), boost::system::system_error) << address;
    }
    try {
        core::message_stream_zmq_raw stream(m_loop->get_io_context(), m_logger, "bogus://x");
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("bogus://x"), std::string::npos) << e.what();
    }

    // Nothing listens there: ZeroMQ keeps connecting in the background.
    const std::string unreachable = "tcp://127.0.0.1:" + std::to_string(kelvane_test::closed_port);
    core::message_stream_zmq stream(m_loop->get_io_context(), m_logger, unreachable);
    auto token = stream.subscribe("$pos", [](boost::string_view) {});
    run_for(100ms);
    expect_nothing_logged();
}

TEST_F(message_stream_test, an_empty_callback_is_refused)
{
    auto stream = m_loop->create_zmq_message_stream(m_address);
    EXPECT_THROW(stream->subscribe("$pos", core::message_stream::callback()), core::check_failed_exception);
    auto raw = m_loop->create_zmq_raw_message_stream(m_address);
    EXPECT_THROW(raw->subscribe("$pos", core::message_stream::callback()), core::check_failed_exception);
}

}  // namespace
