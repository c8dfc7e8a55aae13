// The normal mode, built directly with a callback that keeps the successors
// it hands over, on a real events loop with the real event storages.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/signals.h"
#include "operation_modes/read_from_zmq.h"
#include "operation_modes/wait_for_kafka.h"
#include "support/mode_driver.h"
#include "support/modes_harness.h"

namespace {

// The test day's instants and texts, the pipeline and the mode driver.
using namespace modes_test;
using orvix::operation_mode;
using strings = std::vector<std::string>;

TEST(read_from_zmq_test, sends_everything_queued_on_entry_oldest_first)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:02.000"));
    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:01.000"));

    orvix::read_from_zmq mode(p.environment(), driver.callback());

    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:00.000"), live("10:00:01.000"), live("10:00:02.000")}));
    EXPECT_EQ(p.m_live.get_processing_size(), 3u);
    EXPECT_EQ(p.log_lines(), strings{"entering normal zmq mode"});
}

// The stored timestamp is where a restart reads the database from: it never
// passes a record that is queued or in processing, whatever order the
// confirms come in, follows a late record back, and is written only when it
// changes (a move forward within the write delay).
TEST(read_from_zmq_test, the_last_delivered_timestamp_never_passes_a_record_not_yet_delivered)
{
    pipeline p;
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    p.insert(t("10:00:01.000"));
    p.insert(t("10:00:02.000"));
    p.insert(t("10:00:03.000"));
    ASSERT_EQ(p.m_kafka.sent().size(), 3u);

    // Confirms from different partitions come back in any order.
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:03.000")));
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:02.000")));
    // The oldest fails: it still holds the timestamp back.
    ASSERT_TRUE(p.m_kafka.fail(live("10:00:01.000")));
    EXPECT_EQ(p.m_live.get_size(), 1u);
    EXPECT_EQ(p.m_persistent.writes(), std::vector<modes_test::timestamp>{at(t("10:00:01.000"))});
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "orvix::read_from_zmq::on_confirm: ts: " + t("10:00:03.000")), 1u);

    // A late record moves it back until it is delivered.
    p.insert(t("10:00:00.500"));
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:00.500")));
    p.finish_writes();
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:01.000")));
    p.finish_writes();

    EXPECT_EQ(p.m_persistent.writes(), (std::vector<modes_test::timestamp>{
                                           at(t("10:00:01.000")), at(t("10:00:00.500")), at(t("10:00:01.000")),
                                           at(t("10:00:03.000"))}));
    EXPECT_EQ(p.m_live.get_size(), 0u);

    // A confirm that changes nothing writes nothing.
    p.insert(t("10:00:04.000"));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.insert(t("10:00:04.000"), "same instant");
    ASSERT_TRUE(p.m_kafka.confirm_next());
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.writes().size(), 5u);
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:04.000")));
}

TEST(read_from_zmq_test, a_critical_level_hands_over_to_wait_for_kafka_without_sending)
{
    pipeline p(5);
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    for (const char* time : {"10:00:00.000", "10:00:01.000", "10:00:02.000", "10:00:03.000"}) {
        p.insert(t(time));
    }
    ASSERT_EQ(p.m_kafka.sent().size(), 4u);
    EXPECT_TRUE(driver.m_successors.empty());

    p.insert(t("10:00:04.000"));  // the fifth of five: critical

    EXPECT_EQ(p.m_kafka.sent().size(), 4u);
    auto* next = driver.successor<orvix::wait_for_kafka>();
    ASSERT_NE(next, nullptr);
    const auto lines = p.log_lines();
    EXPECT_EQ(pipeline::count_ending(lines, "orvix::read_from_zmq::on_new_event: critical_level!"), 1u);
    EXPECT_EQ(pipeline::count_ending(lines, "overflow! Waiting for kafka!"), 1u);

    // The records left in processing are confirmed to wait_for_kafka.
    driver.drive(*next);
    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_EQ(p.m_live.get_size(), 4u);
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "timestamp: " + t("10:00:00.000")), 1u);
}

TEST(read_from_zmq_test, a_refused_send_is_retried_a_second_later_by_the_latest_timer_only)
{
    pipeline p;
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    p.m_kafka.refuse_next(2);

    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:01.000"));  // sends the first again: refused again

    EXPECT_TRUE(p.m_kafka.sent().empty());
    EXPECT_EQ(p.m_timers.waiting(), strings{"wait between requests/1"});
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "orvix::read_from_zmq::send_data: not ok"), 2u);
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.sent().size() == 2; }));
    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:00.000"), live("10:00:01.000")}));
}

TEST(read_from_zmq_test, a_record_arriving_during_a_retry_wait_sends_at_once_and_the_retry_finds_nothing)
{
    pipeline p;
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    p.m_kafka.refuse_next(1);
    p.insert(t("10:00:00.000"));
    ASSERT_EQ(p.m_timers.waiting(), strings{"wait between requests/1"});

    p.insert(t("10:00:01.000"));
    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:00.000"), live("10:00:01.000")}));

    p.wait_seconds(2);
    EXPECT_TRUE(p.m_timers.waiting().empty());
    EXPECT_EQ(p.m_kafka.sent().size(), 2u);
    EXPECT_EQ(p.m_kafka.refused(), 1);
}

TEST(read_from_zmq_test, a_failed_delivery_goes_back_to_its_place_and_is_sent_again_a_second_later)
{
    pipeline p;
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:01.000"));

    ASSERT_TRUE(p.m_kafka.fail_next());
    EXPECT_EQ(p.m_kafka.sent().size(), 2u);
    EXPECT_EQ(p.m_live.get_oldest_unsent()->value, live("10:00:00.000"));
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "orvix::read_from_zmq::on_error: "), 1u);

    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.sent().size() == 3; }));
    EXPECT_EQ(p.m_kafka.sent().back(), live("10:00:00.000"));
    p.m_kafka.confirm_all();
    EXPECT_EQ(p.m_live.get_size(), 0u);
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:01.000")));
}

// Kafka has the record, so a failed write of its timestamp must not keep it in
// processing for good.
TEST(read_from_zmq_test, a_confirm_whose_timestamp_cannot_be_stored_still_erases_the_record_and_sends_on)
{
    pipeline p(100, 4, at(t("09:59:59.000")));
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    p.insert(t("10:00:00.000"));
    p.m_kafka.refuse_next(1);
    p.insert(t("10:00:01.000"));  // waits for the retry
    p.m_persistent.set_failing(true);

    ASSERT_TRUE(p.m_kafka.confirm_next());

    EXPECT_EQ(p.m_live.get_processing_size(), 1u);
    EXPECT_EQ(p.m_kafka.sent().back(), live("10:00:01.000"));
    p.finish_writes();
    const auto lines = p.log_lines();
    EXPECT_EQ(pipeline::count_ending(lines, "Redis is away"), 1u);
    EXPECT_EQ(lines.back().rfind("Cannot store the last delivered timestamp " + t("10:00:00.000") + ": ", 0), 0u)
        << lines.back();
}

// A record that the Kafka client will never take (larger than it allows) would
// be retried for good and hold up every record behind it.
TEST(read_from_zmq_test, a_record_refused_for_good_is_dropped_and_the_records_behind_it_go_out_at_once)
{
    pipeline p;
    mode_driver driver(p);
    orvix::read_from_zmq mode(p.environment(), driver.callback());
    driver.drive(mode);
    p.m_kafka.drop_value(live("10:00:01.000"));

    p.insert(t("10:00:01.000"));
    p.insert(t("10:00:02.000"));
    p.insert(t("10:00:03.000"));
    ASSERT_TRUE(p.m_kafka.report_drops());

    EXPECT_EQ(p.m_kafka.dropped(), strings{live("10:00:01.000")});
    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:02.000"), live("10:00:03.000")}));
    p.finish_writes();
    EXPECT_TRUE(p.m_timers.waiting().empty());
    EXPECT_EQ(p.m_live.get_size(), 2u);
    p.m_kafka.confirm_all();
    EXPECT_EQ(p.m_live.get_size(), 0u);
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:03.000")));
}

}  // namespace
