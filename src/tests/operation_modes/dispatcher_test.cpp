// The dispatcher with the real operation modes: the start-up mode, when a
// successor becomes current, and a whole overflow and recovery cycle.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "operation_modes/dispatcher_impl.h"
#include "support/modes_harness.h"

namespace {

using modes_test::at;
using modes_test::pipeline;
using strings = std::vector<std::string>;

std::string t(const std::string& _time)
{
    return "2024-05-01T" + _time + "Z";
}

std::string live(const std::string& _time)
{
    return pipeline::value_of(t(_time), "live");
}

bool has_line_ending(const strings& _lines, const std::string& _text)
{
    return pipeline::count_ending(_lines, _text) > 0;
}

TEST(dispatcher_test, starts_in_recovery_when_a_last_delivered_timestamp_is_stored_else_in_normal_mode)
{
    {
        SCOPED_TRACE("nothing stored");
        pipeline p;
        orvix::dispatcher_impl dispatcher(p.m_persistent, p.m_live, p.m_kafka, p.m_manager, p.m_timers, p.m_logger,
                                          p.m_max_record_delay);
        EXPECT_EQ(p.log_lines(),
                  (strings{"orvix::dispatcher_impl::create_startup_mode: ", "    | entering normal zmq mode"}));
        EXPECT_TRUE(p.m_timers.waiting().empty());
    }
    {
        SCOPED_TRACE("a timestamp stored");
        pipeline p(100, 4, at(t("09:00:00.000")));
        p.m_timers.set_now(at(t("10:00:00.000")));
        orvix::dispatcher_impl dispatcher(p.m_persistent, p.m_live, p.m_kafka, p.m_manager, p.m_timers, p.m_logger,
                                          p.m_max_record_delay);
        EXPECT_EQ(p.log_lines(), (strings{"orvix::dispatcher_impl::create_startup_mode: ",
                                          "    | orvix::continue_from_db::continue_from_db: ",
                                          "        | orvix::continue_from_db::continue_from_db: db->zmq merge ts: "
                                              + t("10:00:05.000")}));
        EXPECT_EQ(p.m_timers.waiting(), strings{"initial wait/10"});
    }
}

// Normal mode with a live storage of 5: four records go out, the fifth raises
// the critical level.
class dispatcher_overflow_test : public ::testing::Test
{
protected:
    dispatcher_overflow_test()
    {
        for (const char* time : {"10:00:00.000", "10:00:01.000", "10:00:02.000", "10:00:03.000"}) {
            m_p.insert(t(time));
        }
        m_p.insert(t("10:00:04.000"));
        m_p.log_lines();
    }

    // Delivers everything; wait_for_kafka hands over from its initial timer.
    void drain_overflow()
    {
        m_p.m_kafka.confirm_all();
        ASSERT_TRUE(m_p.run_until([&] { return m_p.m_timers.waiting() == strings{"initial wait/10"}; }));
    }

    pipeline m_p{5};
    orvix::dispatcher_impl m_dispatcher{m_p.m_persistent, m_p.m_live, m_p.m_kafka, m_p.m_manager, m_p.m_timers,
                                        m_p.m_logger,      m_p.m_max_record_delay};
};

TEST_F(dispatcher_overflow_test, the_successor_built_on_a_critical_signal_is_current_when_the_call_returns)
{
    EXPECT_EQ(m_p.m_kafka.sent().size(), 4u);
    ASSERT_TRUE(m_p.m_kafka.confirm_next());
    const auto lines = m_p.log_lines();
    EXPECT_TRUE(has_line_ending(lines, "orvix::wait_for_kafka::on_confirm: ")) << lines.size();
    EXPECT_FALSE(has_line_ending(lines, "orvix::read_from_zmq::on_confirm: ts: " + t("10:00:00.000")));
    // wait_for_kafka delivers the queued record up to its merge timestamp.
    EXPECT_EQ(m_p.m_kafka.sent().back(), live("10:00:04.000"));
}

TEST_F(dispatcher_overflow_test, a_hand_over_from_a_timer_is_installed_by_the_next_signal_before_it_is_passed_on)
{
    drain_overflow();
    const auto lines = m_p.log_lines();
    EXPECT_TRUE(has_line_ending(lines, "(waiting is done!)"));
    EXPECT_TRUE(has_line_ending(lines, "orvix::continue_from_db::continue_from_db: "));

    // continue_from_db gets it: a non-critical signal makes no line there, in
    // wait_for_kafka it would.
    ASSERT_TRUE(m_p.insert(t("10:00:10.000")));
    EXPECT_EQ(m_p.log_lines(), strings{});
    EXPECT_EQ(m_p.m_kafka.sent().size(), 5u);
    EXPECT_EQ(m_p.m_live.get_size(), 1u);
}

// The pending continue_from_db is already active: with no signal at all it
// can finish its recovery and hand over to read_from_zmq while it is itself
// still waiting to be installed. Only that last successor is installed.
TEST_F(dispatcher_overflow_test, a_pending_recovery_that_ends_before_any_signal_hands_over_safely)
{
    drain_overflow();
    const auto sent = m_p.m_kafka.sent().size();
    ASSERT_TRUE(m_p.run_until([&] { return m_p.m_manager.is_done() && !m_p.m_reader.requests().empty(); }));
    const auto lines = m_p.log_lines();
    ASSERT_TRUE(has_line_ending(lines, "entering normal zmq mode"));
    EXPECT_EQ(m_p.m_kafka.sent().size(), sent);

    // The next signal installs read_from_zmq, which sends the record at once.
    ASSERT_TRUE(m_p.insert(t("10:01:00.000")));
    EXPECT_EQ(m_p.m_kafka.sent().size(), sent + 1);
    EXPECT_EQ(m_p.m_kafka.sent().back(), live("10:01:00.000"));
}

// The bus and the database carry the same records, one every 100 ms. Kafka
// stops confirming for a while: the live storage overflows, inserts are
// refused, wait_for_kafka and continue_from_db take over, and the critical
// level is raised again and again during the recovery. In the end every
// record has been delivered, only the record at the start of the recovery
// (the last delivered one, read again since its instant may hold records that
// were not) twice, and the last one is stored.
TEST(dispatcher_cycle_test, an_overflow_and_its_recovery_deliver_every_record)
{
    pipeline p(20, 4);
    orvix::dispatcher_impl dispatcher(p.m_persistent, p.m_live, p.m_kafka, p.m_manager, p.m_timers, p.m_logger,
                                          p.m_max_record_delay);
    auto now = at(t("10:00:00.000"));
    strings generated;
    strings lines;
    int refused = 0;
    const auto step = [&](bool _kafka_up) {
        now += std::chrono::milliseconds(100);
        p.m_timers.set_now(now);
        const auto time = now.to_iso_8601(true, 'T', true);
        p.m_reader.add(orvix::event{now, pipeline::value_of(time, "r")});
        generated.push_back(pipeline::value_of(time, "r"));
        if (!p.m_live.insert(orvix::event{now, generated.back()})) {
            ++refused;
        }
        if (_kafka_up) {
            p.m_kafka.confirm_all();
        }
        p.wait_seconds(0.1);
    };

    for (int i = 0; i < 30; ++i) {
        step(true);
    }
    for (int i = 0; i < 40; ++i) {
        step(false);
    }
    for (int i = 0; i < 2000 && pipeline::count_ending(lines, "entering normal zmq mode") < 2; ++i) {
        step(true);
        if (i % 10 == 0) {
            const auto more = p.log_lines();
            lines.insert(lines.end(), more.begin(), more.end());
        }
    }
    for (int i = 0; i < 20; ++i) {
        step(true);
    }
    ASSERT_TRUE(p.run_until([&] {
        p.m_kafka.confirm_all();
        return p.m_live.get_size() == 0 && p.m_kafka.outstanding() == 0;
    }));
    const auto more = p.log_lines();
    lines.insert(lines.end(), more.begin(), more.end());

    EXPECT_EQ(pipeline::count_ending(lines, "entering normal zmq mode"), 2u);
    EXPECT_EQ(pipeline::count_ending(lines, "overflow! Waiting for kafka!"), 1u);
    EXPECT_GT(pipeline::count_containing(lines, "critical level! New db->zmq merge ts: "), 0u);
    EXPECT_GT(refused, 0);
    strings delivered = p.m_kafka.delivered();
    std::sort(delivered.begin(), delivered.end());
    strings twice;
    for (std::size_t i = 1; i < delivered.size(); ++i) {
        if (delivered[i] == delivered[i - 1]) {
            twice.push_back(delivered[i]);
        }
    }
    EXPECT_LE(twice.size(), 1u) << ::testing::PrintToString(twice);
    delivered.erase(std::unique(delivered.begin(), delivered.end()), delivered.end());
    EXPECT_EQ(delivered, generated);
    // A move forward of the stored timestamp waits a little.
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), now);
}

}  // namespace
