/*
 * Checks how a handle carries one result from the thread that produced it to a callback on the
 * events loop. Calling start or restart runs the start function, which receives the handle as a
 * strong and a weak pointer. The operation later passes its result to return_result, which marks
 * the handle complete and posts delivery to the loop, so a callback runs no earlier than the
 * loop's next turn. The tests keep whichever pointer suits the lifetime they want to show.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/async_operation_handle_impl.h"
#include "core/core.h"
#include "core/logger.h"

namespace core = orvix::libs::core;

namespace {

using handle_impl = core::async_operation_handle_impl<std::string>;

// Only the handle's own create can make one.
static_assert(!std::is_default_constructible<core::badge<handle_impl>>::value, "a badge is a pass key");
static_assert(!std::is_constructible<handle_impl, core::events_loop&, handle_impl::start_function>::value,
              "handles are made by create");

class async_operation_handle_test : public ::testing::Test
{
protected:
    // Each member is made from the one before it, so this order matters; destruction runs in
    // reverse and takes the loop first.
    core::logger m_logger{"kelvane", "main"};
    core::core::ptr m_core = core::core::create(m_logger);
    core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
};

TEST_F(async_operation_handle_test, result_from_another_thread_arrives_on_the_loop_after_earlier_handlers)
{
    auto worker_loop = m_core->create_events_loop("worker");
    // Keeps run() on the worker thread from returning before the operation is posted to it.
    auto worker_work = worker_loop->create_work();
    std::thread worker([&]() { worker_loop->run(); });

    std::vector<std::string> events;
    std::thread::id callback_thread;
    auto work = m_loop->create_work();
    auto handle = handle_impl::create(*m_loop, [&](handle_impl::ptr _self, std::weak_ptr<handle_impl>) {
        // The operation keeps the handle alive and runs on the worker.
        worker_loop->post([&, _self]() {
            // Queued on the main loop just ahead of the result. A callback invoked directly on the
            // worker would record "result" first and the wrong thread id.
            m_loop->post([&]() { events.push_back("earlier"); });
            _self->return_result("result");
        });
    });
    core::async_operation_handle<std::string>::ptr caller = handle;
    caller->set_callback([&](std::string _result) {
        events.push_back(_result);
        callback_thread = std::this_thread::get_id();
        // Releasing the work lets run() below return; nothing else ends it.
        work.reset();
    });
    handle->start();
    m_loop->run();
    // worker_work is still held, so the worker's run() ends by stop, and the join needs that.
    worker_loop->stop();
    worker.join();
    EXPECT_EQ(events, (std::vector<std::string>{"earlier", "result"}));
    EXPECT_EQ(callback_thread, std::this_thread::get_id());
}

TEST_F(async_operation_handle_test, complete_once_posted_and_restart_delivers_again)
{
    std::weak_ptr<handle_impl> pending;
    int starts = 0;
    auto handle = handle_impl::create(*m_loop, [&](handle_impl::ptr, std::weak_ptr<handle_impl> _weak) {
        ++starts;
        // Holding the operation's pointer weakly leaves the local handle as the owner; lock()
        // succeeds as long as that handle lives.
        pending = _weak;
    });
    std::vector<std::string> results;
    handle->set_callback([&](std::string _result) { results.push_back(_result); });
    EXPECT_FALSE(handle->is_complete());
    handle->start();
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(handle->is_complete());
    pending.lock()->return_result("first");
    EXPECT_TRUE(handle->is_complete());  // before the callback has run
    EXPECT_TRUE(results.empty());
    // No work object is held, so run() returns once the posted delivery has run.
    m_loop->run();
    EXPECT_EQ(results, (std::vector<std::string>{"first"}));

    handle->restart();
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(handle->is_complete());
    pending.lock()->return_result("second");
    m_loop->run();
    EXPECT_EQ(results, (std::vector<std::string>{"first", "second"}));
}

TEST_F(async_operation_handle_test, released_handle_or_missing_callback_drops_the_result)
{
    for (bool release : {true, false}) {
        auto result = std::make_shared<int>(7);
        std::weak_ptr<int> watch = result;
        bool called = false;
        using shared_handle = core::async_operation_handle_impl<std::shared_ptr<int>>;
        std::weak_ptr<shared_handle> pending;
        auto handle = shared_handle::create(*m_loop, [&](shared_handle::ptr, std::weak_ptr<shared_handle> _weak) {
            // A strong pointer kept here would hold the handle alive past the reset below, and the
            // callback would still be called.
            pending = _weak;
        });
        if (!release) {
            handle->set_callback(nullptr);
        } else {
            handle->set_callback([&](std::shared_ptr<int>) { called = true; });
        }
        handle->start();
        // The result is moved in, so the test keeps no owner and watch expires when the last copy
        // inside the handle or its posted handler goes. In the round with a null callback the
        // handle is still alive at the check, which shows that it keeps no copy either.
        pending.lock()->return_result(std::move(result));
        if (release) {
            handle.reset();  // before the posted handler runs
        }
        m_loop->run();
        EXPECT_FALSE(called);
        EXPECT_TRUE(watch.expired()) << "the result was destroyed";
    }
}

// The handle is marked complete before the result is posted: a restart from
// inside the callback, on the loop's own thread, is never overwritten by the
// thread that returned the result.
TEST_F(async_operation_handle_test, restart_from_the_callback_stays_incomplete)
{
    auto work = m_loop->create_work();
    std::thread loop_thread([&]() { m_loop->run(); });

    std::weak_ptr<handle_impl> pending;
    int round = 0;
    std::promise<void>* restarted = nullptr;
    auto handle = handle_impl::create(*m_loop, [&](handle_impl::ptr, std::weak_ptr<handle_impl> _weak) {
        pending = _weak;
    });
    handle->set_callback([&](std::string) {
        // The restart stores the new pending pointer before set_value wakes the test thread, so
        // the next round reads it without a race.
        handle->restart();
        restarted->set_value();
    });
    std::promise<void> created;
    m_loop->post([&]() {
        handle->start();
        created.set_value();
    });
    // The first start runs on the loop's thread; waiting for it ensures that pending is set before
    // round 0 locks it.
    created.get_future().wait();
    for (round = 0; round < 200; ++round) {
        std::promise<void> done;
        restarted = &done;
        pending.lock()->return_result("r");
        done.get_future().wait();
        // Were the handle marked complete after posting, this thread could write true over the
        // false set by restart. The window is small, hence 200 rounds.
        ASSERT_FALSE(handle->is_complete()) << "round " << round;
    }
    m_loop->post([&]() { work.reset(); });
    loop_thread.join();
}

}  // namespace
