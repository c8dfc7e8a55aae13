/*
 * Checks the life of an events loop: how run() starts and ends, the order and thread of posted
 * handlers, what becomes of their exceptions, and what stopping, signals and destruction do to the
 * queue. A work object keeps run() going while the queue is empty, so tests that use other threads
 * create one before run() and end the loop by releasing it or by stop. Log output is read back
 * from m_collector line by line, in the order it was written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/logger.h"
#include "support/logged_loop_test.h"

namespace core = orvix::libs::core;
using namespace std::chrono_literals;

namespace {

class events_loop_test : public kelvane_test::logged_loop_test
{
};

TEST_F(events_loop_test, run_without_work_returns_and_work_keeps_it_running)
{
    // Nothing is queued and no work is held, so this returns at once; a loop that waited here
    // would hang the test.
    m_loop->run();

    auto work = m_loop->create_work();
    std::promise<void> running;
    std::thread releaser([&]() {
        // The pause begins once a handler has run, so the release comes while run() is under way.
        // Had run() returned early, the posted reset would never execute and work would still be
        // set at the check below.
        running.get_future().wait();
        std::this_thread::sleep_for(50ms);
        m_loop->post([&work]() { work.reset(); });
    });
    m_loop->post([&running]() { running.set_value(); });
    m_loop->run();  // returns once the work object is gone
    releaser.join();
    EXPECT_FALSE(work);

    // A loop that ran out of work runs again when asked.
    bool ran = false;
    m_loop->post([&ran]() { ran = true; });
    m_loop->run();
    EXPECT_TRUE(ran);
}

TEST_F(events_loop_test, handlers_posted_from_other_threads_run_in_order_on_the_loop_thread)
{
    // Created before the poster starts, so run() cannot return in a gap between two posts.
    auto work = m_loop->create_work();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&]() {
        for (int i = 0; i < 100; ++i) {
            m_loop->post([&, i]() {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        // Queued behind the 100 handlers, so run() returns after all of them. The vectors need no
        // lock, as they are filled on the loop's thread, which is also the one that reads them.
        m_loop->post([&work]() { work.reset(); });
    });
    m_loop->run();
    poster.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], std::this_thread::get_id());
    }
}

TEST_F(events_loop_test, run_catch_exceptions_logs_and_goes_on)
{
    std::vector<int> ran;
    m_loop->post([&]() { ran.push_back(1); });
    m_loop->post([]() { throw std::runtime_error("handler failed"); });
    m_loop->post([&]() { ran.push_back(2); });
    m_loop->post([]() { throw core::exception("own failure", CORE_LOCATION); });
    m_loop->post([&]() { ran.push_back(3); });
    // Taken once and kept, because the expected log text below is built from the same file and
    // line that the loop is given.
    const auto location = CORE_LOCATION;
    m_loop->run_catch_exceptions(location);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    // Each caught exception gives two log lines: this one from "main" with the location passed to
    // run_catch_exceptions, then one from "core" with the details. The spelling must match the
    // logged text exactly.
    const std::string caught = "&kelvane:main " + std::string(location.short_file()) + ":" +
                               std::to_string(location.line()) + " Caught exeption";
    EXPECT_EQ(m_collector.receive_text(), caught);
    EXPECT_EQ(m_collector.receive_text(), "&kelvane:core std::exception::what(): handler failed");
    EXPECT_EQ(m_collector.receive_text(), caught);
    const std::string own = m_collector.receive_text();
    // rfind with position 0 tests for a prefix. The project's own exception is logged with the
    // place where it was thrown, unlike the std::runtime_error above.
    EXPECT_EQ(own.rfind("&kelvane:core /libs/core/tests/events_loop_test.cpp:", 0), 0u) << own;
    EXPECT_EQ(own.substr(own.size() - 12), " own failure") << own;
}

TEST_F(events_loop_test, plain_run_passes_a_handler_exception_to_its_caller)
{
    bool after = false;
    m_loop->post([]() { throw std::runtime_error("boom"); });
    m_loop->post([&after]() { after = true; });
    // The exception leaves run() with the second handler still queued; the next run() picks it up,
    // and the handler that threw is not repeated.
    EXPECT_THROW(m_loop->run(), std::runtime_error);
    EXPECT_FALSE(after);
    m_loop->run();
    EXPECT_TRUE(after);
}

TEST_F(events_loop_test, stop_from_another_thread_ends_run_and_later_handlers_wait_for_the_drain)
{
    // With work held, only stop can end run(). The pause lets run() start first, but a stop that
    // came earlier would also make it return.
    auto work = m_loop->create_work();
    std::thread stopper([&]() {
        std::this_thread::sleep_for(50ms);
        m_loop->stop();
    });
    m_loop->run();
    stopper.join();
    EXPECT_TRUE(m_loop->is_stopped());

    // The handler shares ownership of the counter, which the test reads after the loop is gone.
    auto ran = std::make_shared<std::atomic<int>>(0);
    m_loop->post([ran]() { ++*ran; });
    m_loop->run();  // stays stopped: returns at once
    m_loop->run_catch_exceptions(CORE_LOCATION);
    EXPECT_EQ(*ran, 0);
    work.reset();
    m_loop.reset();  // the destructor's drain runs it
    EXPECT_EQ(*ran, 1);
}

TEST_F(events_loop_test, destruction_drains_the_queue_and_survives_a_throwing_handler)
{
    std::vector<int> ran;
    // Handlers run by the destructor need the loop's address, since m_loop no longer points to it
    // during reset().
    core::events_loop* loop = m_loop.get();
    m_loop->post([&]() { ran.push_back(1); });
    m_loop->post([]() { throw std::runtime_error("during drain"); });
    m_loop->post([&]() {
        ran.push_back(2);
        // Work queued by a drained handler runs too.
        loop->post([&]() { ran.push_back(3); });
    });
    m_loop.reset();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    const std::string caught = m_collector.receive_text();
    // No caller supplies a location during destruction, so the logged one lies in the loop's own
    // source file.
    EXPECT_EQ(caught.rfind("&kelvane:main /libs/core/src/impl/events_loop_impl.cpp:", 0), 0u) << caught;
    EXPECT_EQ(caught.substr(caught.size() - 16), " Caught exeption") << caught;
    EXPECT_EQ(m_collector.receive_text(), "&kelvane:core std::exception::what(): during drain");
}

TEST_F(events_loop_test, sigterm_stops_the_main_loop)
{
    // Must come before the signal is raised: SIGTERM's default action would end the test process.
    auto handle = m_loop->stop_on_signals();
    EXPECT_FALSE(handle->signal_is_received());
    auto work = m_loop->create_work();
    // Raised from a handler, so the signal arrives while the loop is running; the work object
    // leaves the stop as the way out of run().
    m_loop->post([]() { std::raise(SIGTERM); });
    m_loop->run_catch_exceptions(CORE_LOCATION);  // returns once the handle stopped the loop
    EXPECT_TRUE(m_loop->is_stopped());
    EXPECT_TRUE(handle->signal_is_received());
    handle.reset();
}

TEST_F(events_loop_test, signals_handle_goes_without_a_signal)
{
    auto handle = m_loop->stop_on_signals();
    EXPECT_FALSE(handle->signal_is_received());
    // Giving up the handle must not count as a signal, so the loop stays usable.
    handle.reset();
    EXPECT_FALSE(m_loop->is_stopped());
}

TEST_F(events_loop_test, loops_are_independent)
{
    auto other = m_core->create_events_loop("db_reader_worker");
    auto other_work = other->create_work();
    std::thread worker([&]() { other->run(); });
    std::promise<std::thread::id> where;
    other->post([&]() { where.set_value(std::this_thread::get_id()); });
    // Blocks until the handler has run on the worker, which proves that the other loop runs while
    // m_loop does not.
    const auto id = where.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(&other->get_io_context(), &m_loop->get_io_context());
    // other_work is still held, so the worker's run() needs this stop before the join; the last
    // check shows that it leaves m_loop alone.
    other->stop();
    worker.join();
    EXPECT_FALSE(m_loop->is_stopped());
}

}  // namespace
