/*
 * Checks one-shot and periodic timers by running a real events loop and recording the instants
 * handed to their callbacks. A callback receives the instant it was due at, which may lie before
 * the moment it runs; many checks compare the two. Most tests go through the fixture's run(),
 * which needs a callback to stop the loop, while those about destroyed or stopped timers run the
 * loop directly and rely on it returning when no work is left. The last test needs no loop, as it
 * calls the arithmetic for the next periodic instant on its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/impl/periodic_timer_impl.h"
#include "core/logger.h"

namespace core = orvix::libs::core;
using namespace std::chrono_literals;
using time_point = core::timer::time_point;

namespace {

class timers_test : public ::testing::Test
{
protected:
    // Runs the loop until a callback stops it; a guard ends a hung test.
    void run()
    {
        // The guard is itself a waiting timer, so the loop does not run out of work here and
        // returns only after a stop. It is destroyed on return and cannot fire in a later run.
        auto guard = m_loop->create_timer(now() + 10s, "test guard", [this](time_point) {
            ADD_FAILURE() << "the loop was not stopped in time";
            m_loop->stop();
        }, CORE_LOCATION);
        // Exceptions from callbacks are caught and the loop continues, which the test with the
        // throwing timer depends on.
        m_loop->run_catch_exceptions(CORE_LOCATION);
    }

    // Reads the clock of the loop's own timers, so that instants and measured times can be
    // compared directly.
    time_point now() const { return m_loop->get_timers().current_time_point(); }

    // The order matters: the core is created from the logger and the loop from the core. Members
    // are destroyed in reverse, so the loop goes first.
    core::logger m_logger{"kelvane", "main"};
    core::core::ptr m_core = core::core::create(m_logger);
    core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
};

TEST_F(timers_test, one_shot_timer_calls_back_once_with_its_instant)
{
    const auto created = now();
    std::vector<time_point> instants;
    std::vector<time_point> called_at;
    // Declared before it is assigned because the callback refers to the variable itself and asks
    // the timer for its state.
    core::timer::ptr timer;
    timer = m_loop->get_timers().create_timer(std::chrono::nanoseconds(100ms), "t", [&](time_point _t) {
        instants.push_back(_t);
        called_at.push_back(now());
        EXPECT_FALSE(timer->is_waiting());
        m_loop->post([this]() { m_loop->stop(); });
    }, CORE_LOCATION);
    EXPECT_TRUE(timer->is_waiting());
    run();
    ASSERT_EQ(instants.size(), 1u);
    // `created` was read before the timer was armed, so the due instant can be at most later than
    // created + 100 ms, never earlier.
    EXPECT_GE(instants[0], created + 100ms);
    EXPECT_LE(instants[0], called_at[0]);
    EXPECT_FALSE(timer->is_waiting());
}

TEST_F(timers_test, reset_replaces_the_wait_and_stop_cancels_it)
{
    std::vector<int> calls;
    auto a = m_loop->create_timer(now() + 50ms, "a", [&](time_point) { calls.push_back(1); }, CORE_LOCATION);
    auto b = m_loop->create_timer(now() + 50ms, "b", [&](time_point) { calls.push_back(2); }, CORE_LOCATION);
    time_point target = now() + 150ms;
    time_point received{};
    auto c = m_loop->create_timer(now() + 50ms, "c", [&](time_point _t) {
        received = _t;
        calls.push_back(3);
        m_loop->stop();
    }, CORE_LOCATION);
    // Without the replacement, c would fire at 50 ms with that instant and `received` would differ
    // from the target.
    c->reset(target);
    EXPECT_TRUE(c->is_waiting());
    b->stop();
    EXPECT_FALSE(b->is_waiting());
    // Stopped and re-armed for the same instant: one wait, one callback.
    const auto instant = now() + 20ms;
    a->reset(instant);
    a->stop();
    a->reset(instant);
    // a fires once at about 20 ms, b not at all, and c at 150 ms, where it stops the loop; hence 1
    // and 3, in this order.
    run();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_EQ(received, target);
}

// Both timers expire in one pass of the loop, so the completion of the second
// is already queued when the first callback runs.
TEST_F(timers_test, stop_or_destruction_after_expiry_prevents_the_queued_callback)
{
    for (bool destroy : {false, true}) {
        int calls = 0;
        core::timer::ptr first;
        core::timer::ptr second;
        // Compares addresses of the variables, not the timers they hold, so it works although both
        // are still empty when make() is called.
        auto other_of = [&](core::timer::ptr& _self) -> core::timer::ptr& { return &_self == &first ? second : first; };
        auto make = [&](core::timer::ptr& _self) {
            // `destroy` is copied, while _self stands for the variable `first` or `second`, which
            // outlives the run of the loop.
            return [&, destroy](time_point) {
                ++calls;
                auto& other = other_of(_self);
                if (destroy) {
                    other.reset();
                } else {
                    other->stop();
                }
            };
        };
        // An instant in the past makes both timers due as soon as the loop starts. Whichever
        // callback comes first disables the other, so the expected count is 1 in either order.
        const auto instant = now() - 1ms;
        first = m_loop->create_timer(instant, "first", make(first), CORE_LOCATION);
        second = m_loop->create_timer(instant, "second", make(second), CORE_LOCATION);
        m_loop->run();  // runs out of work
        EXPECT_EQ(calls, 1) << (destroy ? "destroy" : "stop");
    }
}

TEST_F(timers_test, callbacks_may_destroy_their_own_timers)
{
    int one_shot_calls = 0;
    core::timer::ptr one_shot;
    one_shot = m_loop->create_timer(now(), "one shot", [&](time_point) {
        ++one_shot_calls;
        one_shot.reset();
    }, CORE_LOCATION);

    int periodic_calls = 0;
    core::periodic_timer::ptr periodic;
    periodic = m_loop->create_periodic_timer(10ms, "periodic", [&](time_point) {
        ++periodic_calls;
        periodic.reset();
    }, CORE_LOCATION);
    // The return of run() is part of the check: a periodic timer that survived its own destruction
    // would keep arming itself and the loop would not end.
    m_loop->run();  // nothing is left once both are gone
    EXPECT_EQ(one_shot_calls, 1);
    EXPECT_EQ(periodic_calls, 1);
}

TEST_F(timers_test, periodic_timer_keeps_its_phase_and_skips_missed_ticks)
{
    const auto period = 100ms;
    std::vector<time_point> instants;
    std::vector<time_point> called_at;
    auto timer = m_loop->create_periodic_timer(period, "phase", [&](time_point _t) {
        instants.push_back(_t);
        // Recorded before the sleep, so it marks the start of the callback and not its end.
        called_at.push_back(now());
        if (instants.size() == 1) {
            std::this_thread::sleep_for(350ms);  // blocks the loop for 3.5 periods
        }
        if (instants.size() == 4) {
            m_loop->stop();
        }
    }, CORE_LOCATION);
    run();
    ASSERT_EQ(instants.size(), 4u);
    for (size_t i = 0; i < instants.size(); ++i) {
        // Every instant belongs to the series and no callback comes early.
        EXPECT_EQ((instants[i] - instants[0]) % period, std::chrono::nanoseconds(0)) << i;
        EXPECT_LE(instants[i], called_at[i]) << i;
    }
    // The second tick was armed before the first callback blocked: it comes
    // late, with its own instant.
    EXPECT_EQ(instants[1] - instants[0], period);
    EXPECT_GE(called_at[1] - instants[0], 350ms);
    // Then the missed instants are skipped, not caught up in a burst: the
    // next tick is the first instant of the series after the late one ran.
    EXPECT_GE(instants[2] - instants[0], 4 * period);
    EXPECT_LE(instants[2], called_at[1] + period);
    EXPECT_GE(instants[3] - instants[2], period);
}

TEST_F(timers_test, execute_now_ticks_at_once_then_one_period_later)
{
    const auto created = now();
    std::vector<time_point> instants;
    auto timer = m_loop->create_periodic_timer(200ms, core::periodic_timer::execute_now(), "now",
                                               [&](time_point _t) {
                                                   instants.push_back(_t);
                                                   if (instants.size() == 2) {
                                                       m_loop->stop();
                                                   }
                                               },
                                               CORE_LOCATION);
    run();
    ASSERT_EQ(instants.size(), 2u);
    // An ordinary periodic timer would tick first after a whole period; an instant below created +
    // 200 ms shows that this one did not wait.
    EXPECT_LT(instants[0], created + 200ms);
    EXPECT_EQ(instants[1] - instants[0], 200ms);
}

TEST_F(timers_test, periodic_stop_restart_reset_and_expire_now)
{
    std::vector<time_point> instants;
    core::periodic_timer::ptr timer;
    // The period of one hour is far beyond the length of the test, so the first tick can come only
    // from expire_now().
    timer = m_loop->create_periodic_timer(1h, "control", [&](time_point _t) {
        instants.push_back(_t);
        if (instants.size() == 1) {
            // The callback may reset its own timer; the phase starts again.
            timer->reset(30ms);
        } else if (instants.size() == 2) {
            timer->stop();
            // A stopped timer stays stopped.
            timer->expire_now();
            // Posted so that the restart happens after this callback has returned. The
            // expire_now() above must have had no effect; only this one, following a restart,
            // brings the third tick.
            m_loop->post([&]() {
                timer->restart();
                timer->expire_now();
            });
        } else if (instants.size() == 3) {
            timer->stop();
            m_loop->stop();
        }
    }, CORE_LOCATION);
    const auto start = now();
    timer->expire_now();
    run();
    ASSERT_EQ(instants.size(), 3u);
    EXPECT_LT(instants[0], start + 1h);
    EXPECT_GE(instants[1] - instants[0], 30ms);
}

TEST_F(timers_test, a_throwing_callback_does_not_end_the_series)
{
    int calls = 0;
    auto timer = m_loop->create_periodic_timer(10ms, "thrower", [&](time_point) {
        // The third call stops the loop and then throws as well, so the stop has to hold in spite
        // of the exception.
        if (++calls == 3) {
            m_loop->stop();
        }
        throw std::runtime_error("tick failed");
    }, CORE_LOCATION);
    run();
    EXPECT_EQ(calls, 3);
}

TEST_F(timers_test, a_period_must_be_greater_than_zero)
{
    auto noop = [](time_point) {};
    // Zero and a negative period are tried on both overloads. ADD_FAILURE only records and does
    // not throw, so it cannot be mistaken for the expected exception.
    for (auto period : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
        try {
            m_loop->create_periodic_timer(period, "bad", noop, CORE_LOCATION);
            ADD_FAILURE() << "no exception";
        } catch (const core::exception& e) {
            EXPECT_EQ(e.get_string_error(), "periodic timer: period must be greater than zero");
        }
        EXPECT_THROW(m_loop->create_periodic_timer(period, core::periodic_timer::execute_now(), "bad", noop,
                                                   CORE_LOCATION),
                     core::exception);
    }
    int calls = 0;
    auto timer = m_loop->create_periodic_timer(10ms, "good", [&](time_point) {
        ++calls;
        m_loop->stop();
    }, CORE_LOCATION);
    EXPECT_THROW(timer->reset(0ms), core::exception);
    // The refused reset changed nothing: the timer still ticks.
    run();
    EXPECT_EQ(calls, 1);
}

TEST(periodic_timer, next_instant_of_the_series)
{
    const time_point t{std::chrono::seconds(2)};
    // The result is t itself while t lies ahead, otherwise the first t + k * 1 s strictly after
    // now. For 4.5 s that is 2 + 3 = 5 s; for exactly 5 s it is 6 s, because an instant that is
    // due now counts as used. Subtracting the epoch turns the result into a plain duration.
    const auto next = [&](std::chrono::milliseconds _now) {
        return core::periodic_timer_impl::next(t, time_point(_now), 1s) - time_point();
    };
    EXPECT_EQ(next(1500ms), 2s);   // still ahead
    EXPECT_EQ(next(2000ms), 3s);   // due now
    EXPECT_EQ(next(4500ms), 5s);   // 3 s and 4 s are skipped
    EXPECT_EQ(next(5000ms), 6s);
}

}  // namespace
