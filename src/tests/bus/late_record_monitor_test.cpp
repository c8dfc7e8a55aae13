#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/late_record_monitor.h"
#include "support/modes_harness.h"

namespace {

using modes_test::at;
using modes_test::pipeline;

// One warning for a run of records later than the allowed delay, naming the
// stamp, the lateness and the key; a record on time ends the run. The clock
// stands at 10:00:00.
TEST(late_record_monitor, warns_once_per_run_of_records_later_than_the_delay)
{
    pipeline p;
    p.m_timers.set_now(at("2024-05-01T10:00:00.000Z"));
    orvix::late_record_monitor monitor(p.m_timers, p.m_logger, std::chrono::milliseconds(2000));
    const std::string warning = "Record stamped 2024-05-01T09:59:57.500Z arrived 2500 ms after its stamp, later "
                                "than 'system.max_record_delay_ms' (2000 ms) allows: a stop or a crash now may "
                                "lose records this late";

    // On time: exactly the delay, a record ahead of the clock.
    monitor.on_record(at("2024-05-01T09:59:58.000Z"));
    monitor.on_record(at("2024-05-01T10:00:03.000Z"));
    EXPECT_TRUE(p.log_lines().empty());

    monitor.on_record(at("2024-05-01T09:59:57.500Z"));
    monitor.on_record(at("2024-05-01T09:59:50.000Z"));
    monitor.on_record(at("2024-05-01T09:59:57.999Z"));
    EXPECT_EQ(p.log_lines(), std::vector<std::string>{warning});

    // A record on time ends the run: the next late one is reported again.
    monitor.on_record(at("2024-05-01T09:59:59.000Z"));
    monitor.on_record(at("2024-05-01T09:59:57.500Z"));
    EXPECT_EQ(p.log_lines(), std::vector<std::string>{warning});
}

}  // namespace
