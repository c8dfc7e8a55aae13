#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/exception.h"
#include "core/logger.h"
#include "support/bus_sync.h"
#include "support/loop_runner.h"
#include "zmq_asio/socket.h"
#include "bus/zmq_reader_thread.h"

namespace {

namespace core = orvix::libs::core;
namespace zmq_asio = orvix::zmq_asio;
using namespace std::chrono_literals;
using texts = std::vector<std::string>;

// A real publisher on loopback, a main loop that the test runs by hand, and
// the reader between them.
class zmq_reader_thread_test : public ::testing::Test
{
protected:
    zmq_reader_thread_test()
    {
        m_publisher.bind("tcp://127.0.0.1:*");
        m_address = m_publisher.last_endpoint();
    }

    void make_reader(std::size_t _queue_limit)
    {
        m_reader = std::make_unique<orvix::zmq_reader_thread>(*m_core, *m_loop, m_address, _queue_limit);
    }

    void publish(const std::string& _frame) { m_publisher.send(zmq_asio::message(_frame)); }

    // Runs the main loop until the condition holds; false when it does not
    // within the time limit. What a handler throws is kept, as the loop would
    // log it, and the loop goes on.
    bool run_until(const std::function<bool()>& _condition, std::chrono::milliseconds _limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + _limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            try {
                return kelvane_test::run_until(m_loop->get_io_context(), _condition, std::max(left, 0ms));
            } catch (const std::exception& _error) {
                m_thrown.push_back(_error.what());
            }
        }
    }

    void sync()
    {
        ASSERT_TRUE(kelvane_test::sync_subscriptions(
            *m_reader, [this](const std::string& _frame) { publish(_frame); },
            [this](const std::function<bool()>& _condition) { run_until(_condition, 50ms); }))
            << "the publisher never saw the subscriptions";
    }

    // A plain subscription that records each message on the main loop.
    core::message_stream::subscription::ptr record_plain(const std::string& _channel, const std::string& _label)
    {
        return m_reader->subscribe(_channel, [this, _label](boost::string_view _text) {
            EXPECT_EQ(std::this_thread::get_id(), m_main_thread);
            m_delivered.push_back(_label + std::string(_text));
        });
    }

    // A read subscription: the bus thread reads each message into a draft of
    // its text ("skip" is not taken, "boom" throws), the main loop records it
    // ("bang" throws there).
    core::message_stream::subscription::ptr record_read(const std::string& _channel, const std::string& _label)
    {
        return m_reader->subscribe(
            _channel,
            [this](boost::string_view _text, orvix::record_draft& _draft) {
                EXPECT_NE(std::this_thread::get_id(), m_main_thread);
                if (_text.find("skip") != boost::string_view::npos) {
                    return false;
                }
                if (_text.find("boom") != boost::string_view::npos) {
                    throw std::runtime_error("read failed: " + std::string(_text));
                }
                _draft.text.assign(_text.data(), _text.size());
                return true;
            },
            [this, _label](orvix::record_draft& _draft) {
                EXPECT_EQ(std::this_thread::get_id(), m_main_thread);
                if (_draft.text.find("bang") != std::string::npos) {
                    throw std::runtime_error("deliver failed: " + _draft.text);
                }
                m_delivered.push_back(_label + _draft.text);
            });
    }

    core::logger m_logger{"kelvane_test", "main"};
    core::core::ptr m_core = core::core::create(m_logger);
    core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    const std::thread::id m_main_thread = std::this_thread::get_id();
    boost::asio::io_context m_publisher_io_context;
    zmq_asio::socket m_publisher{m_publisher_io_context, zmq_asio::socket_type::pub};
    std::string m_address;
    std::unique_ptr<orvix::zmq_reader_thread> m_reader;
    texts m_delivered;
    texts m_thrown;
};

TEST_F(zmq_reader_thread_test, every_channel_reaches_the_main_loop_in_bus_order_and_failures_do_not_stop_the_rest)
{
    make_reader(orvix::zmq_reader_thread::default_queue_limit);
    const auto notify = record_plain("notify", "notify ");
    const auto positions = record_read("$pos", "pos ");
    sync();

    const texts frames = {"#notify{\"n\":1}", "$pos{\"p\":1}", "$pos{\"skip\":1}", "$pos{\"p\":2}",
                          "$pos{\"boom\":1}", "#notify{\"n\":2}", "$pos{\"bang\":1}", "$pos{\"p\":3}",
                          "#notify{\"n\":3}"};
    for (const std::string& frame : frames) {
        publish(frame);
    }
    const texts expected = {"notify {\"n\":1}", "pos {\"p\":1}", "pos {\"p\":2}", "notify {\"n\":2}",
                            "pos {\"p\":3}", "notify {\"n\":3}"};
    ASSERT_TRUE(run_until([&]() { return m_delivered.size() >= expected.size(); })) << m_delivered.size();
    EXPECT_EQ(m_delivered, expected);
    // What the read threw on the bus thread reaches the main loop in its
    // message's turn, like what a callback throws there.
    EXPECT_EQ(m_thrown, (texts{"read failed: {\"boom\":1}", "deliver failed: {\"bang\":1}"}));
}

TEST_F(zmq_reader_thread_test, a_full_queue_holds_the_bus_thread_back_and_loses_nothing)
{
    // Room for four messages: the main loop is not run while the publisher
    // sends hundreds (fewer than its own queue holds, so that it drops none),
    // so the bus thread waits for room most of the time.
    make_reader(4);
    const auto positions = record_read("$pos", "");
    sync();
    texts expected;
    for (int i = 0; i < 400; ++i) {
        expected.push_back("{\"i\":" + std::to_string(i) + "}");
        publish("$pos" + expected.back());
    }
    std::this_thread::sleep_for(200ms);

    // A subscription made while the bus thread waits for room does not wait
    // for the main loop, which only the caller runs.
    const auto notify = record_plain("notify", "notify ");
    ASSERT_TRUE(run_until([&]() { return m_delivered.size() >= expected.size(); })) << m_delivered.size();
    EXPECT_EQ(m_delivered, expected);
    EXPECT_TRUE(m_thrown.empty());
}

TEST_F(zmq_reader_thread_test, a_gone_token_or_reader_delivers_nothing_more)
{
    make_reader(4);
    auto positions = record_read("$pos", "");
    sync();
    for (int i = 0; i < 20; ++i) {
        publish("$pos{\"i\":" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(run_until([&]() { return !m_delivered.empty(); }));
    // Dropped inside nothing but between turns: what is queued for it is not
    // delivered.
    positions.reset();
    const auto delivered = m_delivered.size();
    kelvane_test::run_for(m_loop->get_io_context(), 200ms);
    EXPECT_EQ(m_delivered.size(), delivered);

    // A reader destroyed while its thread waits for room (and with a drain
    // posted) stops at once; the loop's handlers left do nothing.
    auto again = record_read("$pos", "again ");
    sync();
    for (int i = 0; i < 20; ++i) {
        publish("$pos{\"i\":" + std::to_string(i) + "}");
    }
    std::this_thread::sleep_for(200ms);
    m_reader.reset();
    const auto before = m_delivered.size();
    kelvane_test::run_for(m_loop->get_io_context(), 200ms);
    EXPECT_EQ(m_delivered.size(), before);
    EXPECT_TRUE(m_thrown.empty());
}

TEST_F(zmq_reader_thread_test, an_empty_callback_and_an_address_that_zeromq_rejects_are_refused)
{
    EXPECT_ANY_THROW(orvix::zmq_reader_thread(*m_core, *m_loop, "not an address"));
    make_reader(4);
    EXPECT_THROW(m_reader->subscribe("notify", core::message_stream::callback()), core::check_failed_exception);
    EXPECT_THROW(m_reader->subscribe("$pos", orvix::zmq_reader_thread::read_callback(),
                                     [](orvix::record_draft&) {}),
                 core::check_failed_exception);
}

}  // namespace
