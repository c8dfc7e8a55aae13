// The overflow mode, built directly with a callback that keeps the successors
// it hands over, on a real events loop with the real event storages.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/signals.h"
#include "operation_modes/continue_from_db.h"
#include "operation_modes/wait_for_kafka.h"
#include "support/mode_driver.h"
#include "support/modes_harness.h"

namespace {

// The test day's instants and texts, the pipeline and the mode driver.
using namespace modes_test;
using orvix::operation_mode;
using strings = std::vector<std::string>;

// The merge timestamp is halfway between the oldest and the newest queued record: (10:00:00 +
// 10:00:20) / 2 = 10:00:10. Records up to and including it go out from the live side, and the
// later ones are left to the database recovery. The hand-over needs two things: nothing left to
// send up to that point and nothing in processing.
TEST(wait_for_kafka_test, delivers_the_records_up_to_the_merge_timestamp_after_the_initial_wait_then_hands_over)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:10.000"));
    p.insert(t("10:00:20.000"));

    // The queue is filled first because the constructor fixes the merge timestamp from the records
    // it finds there. The mode is declared after the pipeline and the driver since it uses both,
    // so it is destroyed before them.
    orvix::wait_for_kafka mode(p.environment(), driver.callback());
    driver.drive(mode);

    EXPECT_EQ(p.log_lines(),
              (strings{"overflow! Waiting for kafka!", "    | zmq->db merge timestamp: " + t("10:00:10.000")}));
    EXPECT_TRUE(p.m_kafka.sent().empty());
    EXPECT_EQ(p.m_timers.waiting(), strings{"wait between requests/5"});

    p.wait_seconds(4);
    EXPECT_TRUE(p.m_kafka.sent().empty());
    ASSERT_TRUE(p.run_until([&] { return !p.m_kafka.sent().empty(); }));
    // The record at exactly the merge timestamp is delivered here.
    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:00.000"), live("10:00:10.000")}));
    // Sending does not shrink the live storage: two records are in processing and 10:00:20 is
    // still queued. A confirm is what takes a record out.
    EXPECT_EQ(p.m_live.get_size(), 3u);

    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_TRUE(driver.m_successors.empty());
    // Throws away the lines so far, so that the count below covers the last confirm alone.
    p.log_lines();
    ASSERT_TRUE(p.m_kafka.confirm_next());

    ASSERT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
    EXPECT_EQ(driver.m_successors.size(), 1u);
    EXPECT_EQ(p.m_live.get_size(), 0u);  // continue_from_db emptied it
    // Checked without finish_writes(): the move forward to 10:00:10 has to be written by the time
    // the hand-over is done, as the recovery starts from the stored timestamp.
    EXPECT_EQ(p.m_persistent.writes(), (std::vector<modes_test::timestamp>{at(t("10:00:00.000")), at(t("10:00:10.000"))}));
    // Once at the end of the sending and once more at the end of the confirm.
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "(waiting is done!)"), 2u);
}

TEST(wait_for_kafka_test, a_confirm_during_the_initial_wait_sends_at_once_but_the_hand_over_waits_for_the_timer)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    // Leaves 10:00:00 in processing, as a record sent before the overflow would be. It no longer
    // counts for the merge timestamp, which comes from the queued ones: (10:00:01 + 10:00:10) / 2
    // = 10:00:05.5. Counting it would give 10:00:05.
    send_one_as_normal_mode(p);
    p.insert(t("10:00:01.000"));
    p.insert(t("10:00:02.000"));
    p.insert(t("10:00:10.000"));

    orvix::wait_for_kafka mode(p.environment(), driver.callback());  // merge at 10:00:05.500
    driver.drive(mode);
    // The confirm starts the sending without waiting for the timer. 10:00:01 and 10:00:02 go out,
    // while 10:00:10 is past the merge timestamp and stays queued.
    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:00.000"), live("10:00:01.000"), live("10:00:02.000")}));

    p.m_kafka.confirm_all();
    EXPECT_EQ(p.m_live.get_processing_size(), 0u);
    EXPECT_TRUE(driver.m_successors.empty());
    // Lets a delayed timestamp write end first, so that its timer cannot show up in the list of
    // waiting timers.
    p.finish_writes();
    EXPECT_EQ(p.m_timers.waiting(), strings{"wait between requests/5"});

    ASSERT_TRUE(p.run_until([&] { return !driver.m_successors.empty(); }));
    EXPECT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
    EXPECT_EQ(p.m_kafka.sent().size(), 3u);
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:02.000")));
}

// The queued records after the merge timestamp are dropped by the recovery
// and read back from the stored timestamp on: a confirm out of order must not
// have taken it past the record still in flight, nor past those.
TEST(wait_for_kafka_test, the_stored_timestamp_at_the_hand_over_lets_the_recovery_read_back_every_record_not_delivered)
{
    pipeline p;
    mode_driver driver(p);
    for (const char* time : {"10:00:00.000", "10:00:10.000", "10:00:20.000", "10:00:30.000"}) {
        p.insert(t(time));
    }
    orvix::wait_for_kafka mode(p.environment(), driver.callback());  // merge at 10:00:15
    driver.drive(mode);
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 2; }));

    // The later record is confirmed first. The stored timestamp must stay at 10:00:00, which is
    // still in processing: a restart from 10:00:10 would lose that record if its delivery failed,
    // as it does next.
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:10.000")));
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:00.000")));
    ASSERT_TRUE(p.m_kafka.fail(live("10:00:00.000")));
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:00.000")));
    // With 10:00:00 delivered at last, the timestamp jumps to 10:00:10, the latest delivered
    // record. It stops short of the queued 10:00:20, which the recovery has yet to read from the
    // database.
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:10.000")));

    ASSERT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
    ASSERT_TRUE(p.run_until([&] { return !p.m_reader.requests().empty(); }));
    EXPECT_EQ(p.m_reader.requests()[0].from, at(t("10:00:10.000")));
    EXPECT_TRUE(p.m_reader.requests()[0].from_is_inclusive);
    EXPECT_EQ(p.m_persistent.writes(),
              (std::vector<modes_test::timestamp>{at(t("10:00:00.000")), at(t("10:00:10.000"))}));
}

TEST(wait_for_kafka_test, new_event_signals_change_nothing_but_a_log_line)
{
    // With room for four records, the one queued here and the next two stay below the critical
    // level, and 10:00:03 fills the storage. The critical signal must not start a second overflow
    // mode, so it ends in the same log line as the other two.
    pipeline p(4);
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    orvix::wait_for_kafka mode(p.environment(), driver.callback());
    driver.drive(mode);
    p.log_lines();

    p.insert(t("10:00:01.000"));
    p.insert(t("10:00:02.000"));
    p.insert(t("10:00:03.000"));  // critical
    EXPECT_FALSE(p.insert(t("10:00:04.000")));  // full: refused, no signal

    EXPECT_EQ(p.log_lines(), strings(3, "orvix::wait_for_kafka::on_new_event: "));
    EXPECT_TRUE(p.m_kafka.sent().empty());
    EXPECT_TRUE(driver.m_successors.empty());
}

TEST(wait_for_kafka_test, a_failed_record_is_sent_again_only_when_not_later_than_the_merge_timestamp)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:30.000"));
    // Sends 10:00:00 and then 10:00:30, the two oldest at this point, so the failures below hit
    // one record on each side of the merge timestamp. 10:00:10 and 10:00:20 are inserted
    // afterwards to remain queued.
    send_one_as_normal_mode(p);
    send_one_as_normal_mode(p);
    p.insert(t("10:00:10.000"));
    p.insert(t("10:00:20.000"));

    orvix::wait_for_kafka mode(p.environment(), driver.callback());  // merge at 10:00:15
    driver.drive(mode);
    ASSERT_TRUE(p.m_kafka.fail(live("10:00:30.000")));
    ASSERT_TRUE(p.m_kafka.fail(live("10:00:00.000")));
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "orvix::wait_for_kafka::wait_and_send_old_events: "), 2u);

    // One second later: the old one again, and the queued one up to the merge.
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.sent().size() == 4; }));
    // The failed 10:00:30 is back in the queue but later than 10:00:15, so it is not sent a second
    // time. Like 10:00:20, it is left to the recovery.
    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:00.000"), live("10:00:30.000"), live("10:00:00.000"),
                                         live("10:00:10.000")}));
    p.m_kafka.confirm_all();
    ASSERT_TRUE(p.run_until([&] { return !driver.m_successors.empty(); }));
    EXPECT_EQ(p.m_kafka.sent().size(), 4u);
    EXPECT_EQ(p.m_kafka.delivered(), (strings{live("10:00:00.000"), live("10:00:10.000")}));
}

TEST(wait_for_kafka_test, a_confirm_whose_timestamp_cannot_be_stored_still_lets_the_mode_hand_over)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    orvix::wait_for_kafka mode(p.environment(), driver.callback());
    driver.drive(mode);
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    // Set only once the record is in flight, so the failing write is the one its confirm causes.
    // If that error stopped the confirm halfway, the record would stay in processing and the mode
    // would never hand over.
    p.m_persistent.set_failing(true);

    ASSERT_TRUE(p.m_kafka.confirm_next());

    EXPECT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "Redis is away"), 1u);
}

// An empty queue gives no oldest and newest record to take the middle of, so the current time
// becomes the merge timestamp. The record in processing is not later than it, which is why it is
// sent again from here after its failure.
TEST(wait_for_kafka_test, without_a_queued_record_the_records_up_to_now_are_delivered_from_the_live_side)
{
    pipeline p;
    mode_driver driver(p);
    p.m_timers.set_now(at(t("10:00:05.000")));
    p.insert(t("10:00:00.000"));
    send_one_as_normal_mode(p);

    orvix::wait_for_kafka mode(p.environment(), driver.callback());
    driver.drive(mode);
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "zmq->db merge timestamp: " + t("10:00:05.000")), 1u);
    ASSERT_TRUE(p.m_kafka.fail_next());
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    EXPECT_EQ(p.m_kafka.sent().back(), live("10:00:00.000"));
}

// The middle is taken between 10:00:00 and 10:00:10, giving 10:00:05. With the record from 2100
// counted as the newest, the merge timestamp would land in 2062, and the whole real backlog would
// have to go out from the live side.
TEST(wait_for_kafka_test, records_stamped_ahead_of_the_clock_stay_out_of_the_merge_timestamp)
{
    pipeline p;
    p.m_timers.set_now(at(t("10:00:30.000")));
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:10.000"));
    p.insert("2100-01-01T00:00:00.000Z");

    orvix::wait_for_kafka mode(p.environment(), driver.callback());
    driver.drive(mode);

    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "zmq->db merge timestamp: " + t("10:00:05.000")), 1u);
}

TEST(wait_for_kafka_test, a_record_refused_for_good_is_dropped_and_does_not_hold_up_the_hand_over)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:10.000"));
    p.insert(t("10:00:20.000"));
    p.m_kafka.drop_value(live("10:00:00.000"));
    orvix::wait_for_kafka mode(p.environment(), driver.callback());
    driver.drive(mode);

    ASSERT_TRUE(p.run_until([&] { return !p.m_kafka.sent().empty(); }));
    // The dropped record was taken from the queue before 10:00:10 but is not among the sent ones.
    // It does not block the record behind it.
    EXPECT_EQ(p.m_kafka.sent(), strings{live("10:00:10.000")});
    ASSERT_TRUE(p.m_kafka.confirm_next());
    // The dropped record is still in processing until its report.
    EXPECT_TRUE(driver.m_successors.empty());
    // The report removes the dropped record from processing and, like a confirm, checks whether
    // the wait is over. No further confirm is due, so without that check the mode would stay here.
    ASSERT_TRUE(p.m_kafka.report_drops());
    EXPECT_EQ(p.m_kafka.dropped(), strings{live("10:00:00.000")});
    EXPECT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
}

}  // namespace
