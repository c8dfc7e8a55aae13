// The last delivered timestamp as the modes store it: when a move is written,
// what a failed write does, which records never move it, and how it stays
// the allowed record delay behind the local clock (records still on their
// way), catches up by itself once the clock has passed, and is written again
// after a failure without any other traffic. Driven through the modes, on a
// real events loop with the real event storages, over the stand-ins of Kafka
// and Redis.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/signals.h"
#include "operation_modes/dispatcher_impl.h"
#include "operation_modes/read_from_zmq.h"
#include "support/mode_driver.h"
#include "support/modes_harness.h"

namespace {

// The test day's instants and texts, the pipeline and the mode driver.
using namespace modes_test;
using orvix::operation_mode;
using strings = std::vector<std::string>;
using stamps = std::vector<timestamp>;
using std::chrono::milliseconds;

// A Redis round trip per confirm would cost the main loop more than the
// confirm itself: moves forward wait and are written together, moves back are
// written at once, and a move back overrides a move forward still waiting.
TEST(checkpoint_test, a_move_forward_is_written_within_the_write_delay_and_a_move_back_at_once)
{
    pipeline p(100, 4, at(t("10:00:00.000")));
    mode_driver driver(p);
    auto mode = std::make_unique<orvix::read_from_zmq>(p.environment(), driver.callback());
    driver.drive(*mode);
    const auto& writes = p.m_persistent.writes();
    p.insert(t("10:00:01.000"));
    p.insert(t("10:00:02.000"));
    p.insert(t("10:00:03.000"));

    ASSERT_TRUE(p.m_kafka.confirm_next());
    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_EQ(writes, stamps{});
    p.finish_writes();
    EXPECT_EQ(writes, stamps{at(t("10:00:02.000"))});

    // Late records, before any handler runs.
    p.insert(t("10:00:01.500"));
    EXPECT_EQ(writes, (stamps{at(t("10:00:02.000")), at(t("10:00:01.500"))}));
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:01.500")));  // back to 10:00:02, waiting
    p.insert(t("10:00:01.200"));
    EXPECT_EQ(writes, (stamps{at(t("10:00:02.000")), at(t("10:00:01.500")), at(t("10:00:01.200"))}));
    p.finish_writes();
    EXPECT_EQ(writes.size(), 3u) << "a move forward overtaken by a move back was written";

    // A stop writes what is still waiting.
    p.m_kafka.confirm_all();
    EXPECT_EQ(writes.size(), 3u);
    mode.reset();
    EXPECT_EQ(writes.back(), at(t("10:00:03.000")));
    EXPECT_EQ(writes.size(), 4u);
}

// While Redis is away every confirm fails to store: one line for the run of
// failures, not one per record; a failure after a successful write is a new run.
TEST(checkpoint_test, a_run_of_failed_writes_is_logged_once)
{
    pipeline p(100, 4, at(t("09:59:59.000")));
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    std::size_t failed_lines = 0;  // log_lines() hands out each line once
    const auto failures = [&p, &failed_lines] {
        return failed_lines += pipeline::count_ending(p.log_lines(), "Redis is away");
    };
    p.m_persistent.set_failing(true);
    for (const auto* time : { "10:00:00.000", "10:00:01.000", "10:00:02.000" }) {
        p.insert(t(time));
        ASSERT_TRUE(p.m_kafka.confirm_next());
        p.finish_writes();
    }
    EXPECT_EQ(failures(), 1u);
    EXPECT_EQ(p.m_live.get_size(), 0u);

    p.m_persistent.set_failing(false);
    p.insert(t("10:00:03.000"));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:03.000")));
    p.m_persistent.set_failing(true);
    p.insert(t("10:00:04.000"));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    EXPECT_EQ(failures(), 2u);
}

// A record stamped ahead of the local clock (a source with a wrong clock) is
// delivered, but never becomes the stored timestamp: no later record would be
// newer than it, and a restart would read an empty range.
TEST(checkpoint_test, a_record_stamped_ahead_of_the_clock_is_delivered_but_never_stored)
{
    pipeline p(100, 4, at(t("09:59:59.000")));
    p.m_timers.set_now(at(t("10:00:00.000")));
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    const std::string ahead = "2100-01-01T00:00:00.000Z";

    p.insert(ahead);
    p.insert("2100-01-01T00:00:01.000Z");
    p.m_kafka.confirm_all();
    p.finish_writes();
    EXPECT_TRUE(p.m_persistent.writes().empty());
    // Within the clock's tolerance a record still counts.
    p.insert(t("10:00:09.000"));
    p.m_kafka.confirm_all();
    p.insert("2100-01-01T00:00:02.000Z");
    p.m_kafka.confirm_all();
    p.finish_writes();

    EXPECT_EQ(p.m_kafka.delivered().size(), 4u);
    EXPECT_EQ(p.m_persistent.writes(), std::vector<modes_test::timestamp>{at(t("10:00:09.000"))});
    // One line per run of such records.
    const auto lines = p.log_lines();
    EXPECT_EQ(pipeline::count_containing(lines, "lies ahead of the local clock"), 2u);
    EXPECT_EQ(pipeline::count_ending(lines, "Record stamped " + ahead
                                                + " lies ahead of the local clock: it does not move the last "
                                                  "delivered timestamp"),
              1u);
}

// A pipeline whose clock stands at _now, with the given record delay, in
// normal mode.
struct normal_mode
{
    normal_mode(const std::string& _now, milliseconds _delay, boost::optional<std::string> _stored)
        : p(100, 4, _stored ? boost::make_optional(at(t(*_stored))) : boost::none)
    {
        p.m_timers.set_now(at(t(_now)));
        p.m_max_record_delay = _delay;
        mode = std::make_unique<orvix::read_from_zmq>(p.environment(), [](orvix::operation_mode::ptr) {});
        m_new_event = p.m_live.do_on_new_event([this](bool _critical) { mode->on_new_event(_critical); });
        m_confirm = p.m_kafka.do_on_confirm([this](orvix::event_in_processing _e) { mode->on_confirm(_e); });
    }

    pipeline p;
    std::unique_ptr<orvix::read_from_zmq> mode;
    orvix::libs::core::scoped_connection m_new_event;
    orvix::libs::core::scoped_connection m_confirm;
};

// The clock stands at 10:00:10; a record is delivered and nothing else is
// pending. A record older than the clock minus the delay moves the stored
// value to itself, a newer one only up to that bound, and one more than 10 s
// ahead of the clock not at all.
TEST(checkpoint_delay_test, the_stored_value_never_passes_the_clock_minus_the_allowed_delay)
{
    struct row
    {
        std::string delivered;
        milliseconds delay;
        std::string stored;
    };
    const std::vector<row> rows = {
        {"10:00:05.000", milliseconds(2000), "10:00:05.000"},  // older than now - D
        {"10:00:08.000", milliseconds(2000), "10:00:08.000"},  // exactly now - D
        {"10:00:09.500", milliseconds(2000), "10:00:08.000"},  // newer: capped
        {"10:00:15.000", milliseconds(2000), "10:00:08.000"},  // ahead, within the clock's tolerance: capped
        {"10:00:20.001", milliseconds(2000), "10:00:00.000"},  // more than 10 s ahead: never moves it
        {"10:00:09.500", milliseconds(0), "10:00:09.500"},     // no delay allowed
        {"10:00:10.500", milliseconds(0), "10:00:10.000"},
        {"10:00:01.000", milliseconds(9500), "10:00:00.500"},
        {"10:00:01.000", milliseconds(10500), "09:59:59.500"},  // the stored value itself moves back to the bound
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.delivered + " with a delay of " + std::to_string(r.delay.count()) + " ms");
        normal_mode n("10:00:10.000", r.delay, std::string("10:00:00.000"));
        ASSERT_TRUE(n.p.insert(t(r.delivered)));
        ASSERT_TRUE(n.p.m_kafka.confirm_next());
        n.p.finish_writes();
        EXPECT_EQ(n.p.m_persistent.get_last_timestamp(), at(t(r.stored)));
        EXPECT_TRUE(n.p.m_persistent.is_saved());
    }
}

// Where the bound holds the value back, the value follows the clock without
// any record, up to the newest delivered one, and then stays: a quiet
// connector stores its newest delivered timestamp about the delay later.
TEST(checkpoint_delay_test, a_held_back_value_catches_up_by_itself_and_stops_at_the_newest_delivered)
{
    normal_mode n("10:00:10.000", milliseconds(2000), boost::none);
    auto& p = n.p;
    ASSERT_TRUE(p.insert(t("10:00:09.500")));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.writes(), stamps{at(t("10:00:08.000"))});

    p.m_timers.set_now(at(t("10:00:11.000")));
    ASSERT_TRUE(p.run_until([&] { return p.m_persistent.writes().size() == 2; }));
    EXPECT_EQ(p.m_persistent.writes().back(), at(t("10:00:09.000")));

    p.m_timers.set_now(at(t("10:00:20.000")));
    ASSERT_TRUE(p.run_until([&] { return p.m_persistent.writes().size() == 3; }));
    EXPECT_EQ(p.m_persistent.writes().back(), at(t("10:00:09.500")));
    p.wait_seconds(3);
    EXPECT_EQ(p.m_persistent.writes().size(), 3u) << "a value that does not change is written again";
}

// A record that arrives late is pending below the bound: the value moves back
// to it at once, and forward again only once it is delivered.
TEST(checkpoint_delay_test, a_late_record_below_the_bound_moves_the_value_back_at_once)
{
    normal_mode n("10:00:10.000", milliseconds(2000), std::string("10:00:00.000"));
    auto& p = n.p;
    ASSERT_TRUE(p.insert(t("10:00:09.000")));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    ASSERT_TRUE(p.insert(t("10:00:07.000")));
    EXPECT_EQ(p.m_persistent.writes(), (stamps{at(t("10:00:08.000")), at(t("10:00:07.000"))}));
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:07.000")));
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:08.000")));
}

// A move back that cannot be written (Redis away) stays pending: it is tried
// again on the refresh, with one error line for the run of failures, and
// lands once Redis answers, while nothing else happens (the late record is
// still with Kafka).
TEST(checkpoint_delay_test, a_failed_move_back_is_written_again_until_it_lands)
{
    normal_mode n("10:00:30.000", milliseconds(2000), std::string("10:00:00.000"));
    auto& p = n.p;
    ASSERT_TRUE(p.insert(t("10:00:10.000")));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    p.log_lines();

    p.m_persistent.set_failing(true);
    ASSERT_TRUE(p.insert(t("10:00:05.000")));
    EXPECT_FALSE(p.m_persistent.is_saved());
    p.wait_seconds(3.5);
    const auto attempts = p.m_persistent.writes().size();
    EXPECT_GE(attempts, 4u) << "the failed write was not tried again";
    EXPECT_EQ(pipeline::count_containing(p.log_lines(), "Cannot store the last delivered timestamp"), 1u);

    p.m_persistent.set_failing(false);
    ASSERT_TRUE(p.run_until([&] { return p.m_persistent.is_saved(); }));
    EXPECT_EQ(p.m_persistent.writes().back(), at(t("10:00:05.000")));
    const auto landed = p.m_persistent.writes().size();
    p.wait_seconds(3);
    EXPECT_EQ(p.m_persistent.writes().size(), landed) << "written again after it landed";
    EXPECT_EQ(p.m_kafka.outstanding(), 1u);
}

// A stop (the mode destroyed) tries a failed write once more.
TEST(checkpoint_delay_test, a_stop_writes_a_value_whose_write_failed)
{
    normal_mode n("10:00:30.000", milliseconds(2000), std::string("10:00:10.000"));
    auto& p = n.p;
    p.m_persistent.set_failing(true);
    ASSERT_TRUE(p.insert(t("10:00:05.000")));
    EXPECT_FALSE(p.m_persistent.is_saved());
    p.m_persistent.set_failing(false);
    n.m_new_event.disconnect();
    n.m_confirm.disconnect();
    n.mode.reset();
    EXPECT_TRUE(p.m_persistent.is_saved());
    EXPECT_EQ(p.m_persistent.writes().back(), at(t("10:00:05.000")));
}

// A stop stores its value whatever the checkpoint knows of Redis: a Redis that
// restarted empty while nothing was written has lost the key without a failed
// write to tell. It stores the forward move still waiting, else the stored
// value again, and it tries even when Redis failed all along (the persistent
// storage logs a value it cannot store, whatever was logged before).
TEST(checkpoint_delay_test, a_stop_stores_its_value_in_any_case)
{
    struct row
    {
        std::string name;
        std::vector<std::string> inserted;
        std::size_t confirmed;
        bool finished;  // the write delay has passed
        bool failing;   // Redis is away from the first record on
        std::string stored_before;
        std::size_t writes_before;
        std::string stored_at_stop;
    };
    const std::vector<row> rows = {
        {"nothing waits and the last write succeeded", {"10:00:20.000"}, 1, true, false, "10:00:20.000", 1,
         "10:00:20.000"},
        {"a forward move waits", {"10:00:20.000", "10:00:25.000"}, 1, false, false, "10:00:10.000", 0,
         "10:00:20.000"},
        {"a move back failed, and Redis is still away", {"10:00:05.000"}, 0, true, true, "10:00:05.000", 1,
         "10:00:05.000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        normal_mode n("10:00:30.000", milliseconds(2000), std::string("10:00:10.000"));
        auto& p = n.p;
        p.m_persistent.set_failing(r.failing);
        for (const auto& time : r.inserted) {
            ASSERT_TRUE(p.insert(t(time)));
        }
        for (std::size_t i = 0; i < r.confirmed; ++i) {
            ASSERT_TRUE(p.m_kafka.confirm_next());
        }
        if (r.finished) {
            p.finish_writes();
        }
        EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t(r.stored_before)));
        ASSERT_EQ(p.m_persistent.writes().size(), r.writes_before);
        EXPECT_EQ(pipeline::count_containing(p.log_lines(), "Cannot store the last delivered timestamp"),
                  r.failing ? 1u : 0u);

        n.m_new_event.disconnect();
        n.m_confirm.disconnect();
        n.mode.reset();
        ASSERT_EQ(p.m_persistent.writes().size(), r.writes_before + 1);
        EXPECT_EQ(p.m_persistent.writes().back(), at(t(r.stored_at_stop)));
        EXPECT_EQ(p.m_persistent.is_saved(), !r.failing);
    }
}

// A mode that has handed over writes nothing more, not at its end either: its
// successor's checkpoint stores the value at the stop.
TEST(checkpoint_delay_test, a_mode_that_handed_over_stores_nothing_at_stop)
{
    pipeline p(5);
    p.m_timers.set_now(at(t("10:00:30.000")));
    p.m_max_record_delay = milliseconds(2000);
    mode_driver driver(p);
    auto mode = std::make_unique<orvix::read_from_zmq>(p.environment(), driver.callback());
    driver.drive(*mode);
    ASSERT_TRUE(p.insert(t("10:00:01.000")));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    for (const char* time : {"10:00:02.000", "10:00:03.000", "10:00:04.000", "10:00:05.000", "10:00:06.000"}) {
        ASSERT_TRUE(p.insert(t(time)));
    }
    ASSERT_EQ(driver.m_successors.size(), 1u) << "no hand-over";
    const auto writes = p.m_persistent.writes();

    mode.reset();
    EXPECT_EQ(p.m_persistent.writes(), writes);
    driver.m_successors.clear();
    ASSERT_EQ(p.m_persistent.writes().size(), writes.size() + 1);
    EXPECT_EQ(p.m_persistent.writes().back(), p.m_persistent.get_last_timestamp());
}

// A write that failed in one mode is taken over by the next: the normal mode
// hands over to wait_for_kafka on a critical level, and wait_for_kafka writes
// the failed move back once Redis answers.
TEST(checkpoint_delay_test, a_failed_write_is_written_again_by_the_next_mode)
{
    pipeline p(5);
    p.m_timers.set_now(at(t("10:00:30.000")));
    p.m_max_record_delay = milliseconds(2000);
    orvix::dispatcher_impl dispatcher(p.m_persistent, p.m_live, p.m_kafka, p.m_manager, p.m_timers, p.m_logger,
                                      p.m_max_record_delay);
    ASSERT_TRUE(p.insert(t("10:00:01.000")));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    ASSERT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:01.000")));

    p.m_persistent.set_failing(true);
    for (const char* time : {"10:00:02.000", "10:00:00.500", "10:00:03.000", "10:00:04.000"}) {
        ASSERT_TRUE(p.insert(t(time)));
    }
    ASSERT_FALSE(p.m_persistent.is_saved());
    p.log_lines();
    ASSERT_TRUE(p.insert(t("10:00:05.000")));
    ASSERT_EQ(pipeline::count_containing(p.log_lines(), "overflow! Waiting for kafka!"), 1u);

    p.m_persistent.set_failing(false);
    ASSERT_TRUE(p.run_until([&] { return p.m_persistent.is_saved(); }));
    EXPECT_EQ(p.m_persistent.writes().back(), at(t("10:00:00.500")));
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:00.500")));
}

}  // namespace
