// The last delivered timestamp as the modes store it: when a move is written,
// what a failed write does, and which records never move it. Driven through
// the normal mode on a real events loop with the real event storages.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/signals.h"
#include "operation_modes/read_from_zmq.h"
#include "support/mode_driver.h"
#include "support/modes_harness.h"

namespace {

using modes_test::after_ten;
using modes_test::at;
using modes_test::db;
using modes_test::live;
using modes_test::mode_driver;
using modes_test::pipeline;
using modes_test::send_one_as_normal_mode;
using modes_test::t;
using orvix::operation_mode;
using strings = std::vector<std::string>;

// A Redis round trip per confirm would cost the main loop more than the
// confirm itself: moves forward wait and are written together, moves back are
// written at once, and a move back overrides a move forward still waiting.
TEST(checkpoint_test, a_move_forward_is_written_within_the_write_delay_and_a_move_back_at_once)
{
    using stamps = std::vector<modes_test::timestamp>;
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

}  // namespace
