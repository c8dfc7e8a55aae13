// The three operation modes, each built directly with a callback that keeps
// the successors it hands over, on a real events loop with the real event
// storages and database data manager.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/signals.h"
#include "operation_modes/continue_from_db.h"
#include "operation_modes/read_from_zmq.h"
#include "operation_modes/wait_for_kafka.h"
#include "support/modes_harness.h"

namespace {

using modes_test::at;
using modes_test::pipeline;
using orvix::operation_mode;
using strings = std::vector<std::string>;

// An instant of the test day.
std::string t(const std::string& _time)
{
    return "2024-05-01T" + _time + "Z";
}

// The time of day _milliseconds after 10:00:00.000.
std::string after_ten(int _milliseconds)
{
    return (at(t("10:00:00.000")) + std::chrono::milliseconds(_milliseconds)).to_iso_8601(true, 'T', true).substr(11, 12);
}

std::string live(const std::string& _time)
{
    return pipeline::value_of(t(_time), "live");
}

std::string db(const std::string& _time)
{
    return pipeline::value_of(t(_time), "db");
}

// Passes the pipeline's four signals to one mode, as the dispatcher would,
// and keeps every successor that a mode hands over.
class mode_driver
{
public:
    explicit mode_driver(pipeline& _pipeline)
        : m_pipeline(_pipeline)
    {
    }

    operation_mode::next_mode_signal callback()
    {
        return [this](operation_mode::ptr _mode) { m_successors.push_back(std::move(_mode)); };
    }

    void drive(operation_mode& _mode)
    {
        m_new_event = m_pipeline.m_live.do_on_new_event([&_mode](bool _critical) { _mode.on_new_event(_critical); });
        m_confirm = m_pipeline.m_kafka.do_on_confirm([&_mode](orvix::event_in_processing _e) { _mode.on_confirm(_e); });
        m_error = m_pipeline.m_kafka.do_on_error([&_mode](orvix::event_in_processing _e) { _mode.on_error(_e); });
        m_drop = m_pipeline.m_kafka.do_on_drop([&_mode](orvix::event_in_processing _e) { _mode.on_drop(_e); });
    }

    // The successor handed over at _index, if it is of that mode.
    template <typename Mode>
    Mode* successor(std::size_t _index = 0)
    {
        return _index < m_successors.size() ? dynamic_cast<Mode*>(m_successors[_index].get()) : nullptr;
    }

    std::vector<operation_mode::ptr> m_successors;

private:
    pipeline& m_pipeline;
    orvix::libs::core::scoped_connection m_new_event;
    orvix::libs::core::scoped_connection m_confirm;
    orvix::libs::core::scoped_connection m_error;
    orvix::libs::core::scoped_connection m_drop;
};

// Takes the oldest queued live record and sends it, as read_from_zmq did
// before it handed over.
void send_one_as_normal_mode(pipeline& _pipeline)
{
    const auto taken = _pipeline.m_live.take_for_processing();
    ASSERT_TRUE(taken);
    ASSERT_EQ(_pipeline.m_kafka.send(*taken), orvix::kafka_provider::send_result::sent);
}

// ---------------------------------------------------------------- read_from_zmq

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

// A Redis round trip per confirm would cost the main loop more than the
// confirm itself: moves forward wait and are written together, moves back are
// written at once, and a move back overrides a move forward still waiting.
TEST(read_from_zmq_test, a_move_forward_is_written_within_the_write_delay_and_a_move_back_at_once)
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

// While Redis is away every confirm fails to store: one line for the run of
// failures, not one per record; a failure after a successful write is a new run.
TEST(read_from_zmq_test, a_run_of_failed_writes_is_logged_once)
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
TEST(read_from_zmq_test, a_record_stamped_ahead_of_the_clock_is_delivered_but_never_stored)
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

// ---------------------------------------------------------------- wait_for_kafka

TEST(wait_for_kafka_test, delivers_the_records_up_to_the_merge_timestamp_after_the_initial_wait_then_hands_over)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    p.insert(t("10:00:10.000"));
    p.insert(t("10:00:20.000"));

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
    EXPECT_EQ(p.m_live.get_size(), 3u);

    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_TRUE(driver.m_successors.empty());
    p.log_lines();
    ASSERT_TRUE(p.m_kafka.confirm_next());

    ASSERT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
    EXPECT_EQ(driver.m_successors.size(), 1u);
    EXPECT_EQ(p.m_live.get_size(), 0u);  // continue_from_db emptied it
    EXPECT_EQ(p.m_persistent.writes(), (std::vector<modes_test::timestamp>{at(t("10:00:00.000")), at(t("10:00:10.000"))}));
    // Once at the end of the sending and once more at the end of the confirm.
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "(waiting is done!)"), 2u);
}

TEST(wait_for_kafka_test, a_confirm_during_the_initial_wait_sends_at_once_but_the_hand_over_waits_for_the_timer)
{
    pipeline p;
    mode_driver driver(p);
    p.insert(t("10:00:00.000"));
    send_one_as_normal_mode(p);
    p.insert(t("10:00:01.000"));
    p.insert(t("10:00:02.000"));
    p.insert(t("10:00:10.000"));

    orvix::wait_for_kafka mode(p.environment(), driver.callback());  // merge at 10:00:05.500
    driver.drive(mode);
    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_EQ(p.m_kafka.sent(), (strings{live("10:00:00.000"), live("10:00:01.000"), live("10:00:02.000")}));

    p.m_kafka.confirm_all();
    EXPECT_EQ(p.m_live.get_processing_size(), 0u);
    EXPECT_TRUE(driver.m_successors.empty());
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

    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:10.000")));
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:00.000")));
    ASSERT_TRUE(p.m_kafka.fail(live("10:00:00.000")));
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    ASSERT_TRUE(p.m_kafka.confirm(live("10:00:00.000")));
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
    p.m_persistent.set_failing(true);

    ASSERT_TRUE(p.m_kafka.confirm_next());

    EXPECT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "Redis is away"), 1u);
}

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
    EXPECT_EQ(p.m_kafka.sent(), strings{live("10:00:10.000")});
    ASSERT_TRUE(p.m_kafka.confirm_next());
    // The dropped record is still in processing until its report.
    EXPECT_TRUE(driver.m_successors.empty());
    ASSERT_TRUE(p.m_kafka.report_drops());
    EXPECT_EQ(p.m_kafka.dropped(), strings{live("10:00:00.000")});
    EXPECT_NE(driver.successor<orvix::continue_from_db>(), nullptr);
}

// ---------------------------------------------------------------- continue_from_db

// The merge timestamp comes from the timers' clock, which stands at 10:00:00.
class continue_from_db_test : public ::testing::Test
{
protected:
    static constexpr std::size_t page = 4;

    void make(std::size_t _live_capacity, boost::optional<std::string> _stored)
    {
        m_pipeline = std::make_unique<pipeline>(_live_capacity, page,
                                                _stored ? boost::make_optional(at(*_stored)) : boost::none);
        m_pipeline->m_timers.set_now(at(t("10:00:00.000")));
        m_driver = std::make_unique<mode_driver>(*m_pipeline);
    }

    void enter()
    {
        m_mode = std::make_unique<orvix::continue_from_db>(m_pipeline->environment(), m_driver->callback());
        m_driver->drive(*m_mode);
    }

    // Runs the loop until the initial wait is over and the first read is asked for.
    void finish_initial_wait()
    {
        ASSERT_TRUE(m_pipeline->run_until([&] { return !m_pipeline->m_reader.requests().empty(); }));
    }

    // Confirms the records sent, one by one as they come, until the mode hands
    // over (what its successor sends is not for this mode).
    void deliver_until_hand_over()
    {
        ASSERT_TRUE(m_pipeline->run_until([&] {
            if (m_driver->m_successors.empty()) {
                m_pipeline->m_kafka.report_drops();
                m_pipeline->m_kafka.confirm_next();
            }
            return !m_driver->m_successors.empty();
        }));
    }

    void add_rows(const std::vector<std::string>& _times)
    {
        for (const auto& time : _times) {
            m_pipeline->add_row(t(time));
        }
    }

    std::unique_ptr<pipeline> m_pipeline;
    std::unique_ptr<mode_driver> m_driver;
    std::unique_ptr<orvix::continue_from_db> m_mode;
};

TEST_F(continue_from_db_test, recovers_from_the_last_delivered_timestamp_to_the_merge_timestamp_then_hands_over)
{
    make(100, t("09:59:50.000"));
    add_rows({"09:59:40.000", "09:59:50.000", "09:59:51.000", "09:59:52.000", "09:59:53.000", "09:59:54.000",
              "09:59:55.000", "10:00:01.000", "10:00:04.999", "10:00:05.000", "10:00:07.000"});
    pipeline& p = *m_pipeline;
    enter();
    EXPECT_EQ(p.log_lines(), (strings{"orvix::continue_from_db::continue_from_db: ",
                                      "    | orvix::continue_from_db::continue_from_db: db->zmq merge ts: "
                                          + t("10:00:05.000")}));
    EXPECT_EQ(p.m_timers.waiting(), strings{"initial wait/10"});

    // Live records of the wait: older than the merge timestamp they are read
    // back from the database; the others wait for read_from_zmq.
    p.insert(t("10:00:01.000"));
    p.insert(t("10:00:05.000"));
    p.insert(t("10:00:07.000"));
    p.wait_seconds(9);
    EXPECT_TRUE(p.m_reader.requests().empty());
    EXPECT_TRUE(p.m_kafka.sent().empty());
    finish_initial_wait();
    // From the last delivered instant on, that instant included: records of it
    // may not all have been delivered.
    EXPECT_EQ(p.m_reader.requests()[0].from, at(t("09:59:50.000")));
    EXPECT_TRUE(p.m_reader.requests()[0].from_is_inclusive);
    EXPECT_EQ(p.m_reader.requests()[0].to, at(t("10:00:05.000")));
    EXPECT_EQ(p.m_live.get_size(), 2u);

    // A late live record older than the merge timestamp is dropped at the hand-over.
    p.insert(t("10:00:03.000"));
    deliver_until_hand_over();

    const strings from_db{db("09:59:50.000"), db("09:59:51.000"), db("09:59:52.000"), db("09:59:53.000"),
                          db("09:59:54.000"), db("09:59:55.000"), db("10:00:01.000"), db("10:00:04.999")};
    // The confirms in order move the stored timestamp forward, record by
    // record, the moves of one write delay written together; the hand-over
    // writes the last one.
    const auto& writes = p.m_persistent.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), at(t("10:00:04.999")));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_TRUE(std::count(from_db.begin(), from_db.end(),
                               pipeline::value_of(writes[i].to_iso_8601(true, 'T', true), "db")))
            << writes[i];
        EXPECT_TRUE(i == 0 || writes[i - 1] < writes[i]) << writes[i];
    }
    ASSERT_NE(m_driver->successor<orvix::read_from_zmq>(), nullptr);
    strings sent = from_db;
    sent.push_back(live("10:00:05.000"));
    sent.push_back(live("10:00:07.000"));
    EXPECT_EQ(p.m_kafka.sent(), sent);
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "orvix::continue_from_db::change_mode_if_done: done"), 1u);
}

TEST_F(continue_from_db_test, an_empty_range_hands_over_on_the_first_result)
{
    make(100, t("10:00:00.000"));
    add_rows({"09:59:59.000", "10:00:05.000"});
    enter();
    finish_initial_wait();
    ASSERT_TRUE(m_pipeline->run_until([&] { return !m_driver->m_successors.empty(); }));
    EXPECT_NE(m_driver->successor<orvix::read_from_zmq>(), nullptr);
    EXPECT_TRUE(m_pipeline->m_kafka.sent().empty());
}

TEST_F(continue_from_db_test, the_last_delivered_timestamp_never_passes_a_database_record_not_yet_confirmed)
{
    make(100, t("10:00:00.000"));
    add_rows({"10:00:01.000", "10:00:02.000", "10:00:03.000"});
    pipeline& p = *m_pipeline;
    enter();
    finish_initial_wait();
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 3; }));

    ASSERT_TRUE(p.m_kafka.fail(db("10:00:01.000")));
    ASSERT_TRUE(p.m_kafka.confirm(db("10:00:03.000")));
    ASSERT_TRUE(p.m_kafka.confirm(db("10:00:02.000")));
    p.finish_writes();
    EXPECT_EQ(p.m_persistent.writes(), std::vector<modes_test::timestamp>{at(t("10:00:01.000"))});
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    ASSERT_TRUE(p.m_kafka.confirm(db("10:00:01.000")));

    EXPECT_EQ(p.m_persistent.writes(),
              (std::vector<modes_test::timestamp>{at(t("10:00:01.000")), at(t("10:00:03.000"))}));
    EXPECT_NE(m_driver->successor<orvix::read_from_zmq>(), nullptr);
}

// The live record at exactly the old merge timestamp is dropped by the move,
// so the database reads it: the stretch after the old end begins with it.
TEST_F(continue_from_db_test, a_critical_level_moves_the_merge_timestamp_and_the_end_of_the_database_range)
{
    make(10, t("10:00:00.000"));
    add_rows({"10:00:01.000", "10:00:05.000", "10:00:06.000", "10:00:07.000", "10:00:08.000", "10:00:09.000",
              "10:00:09.500", "10:00:10.000"});
    pipeline& p = *m_pipeline;
    enter();
    finish_initial_wait();
    // The first stretch ends; its record stays in processing, so the mode waits.
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    ASSERT_EQ(p.m_reader.requests().size(), 1u);
    p.log_lines();

    p.m_timers.set_now(at(t("10:00:14.000")));
    for (int second = 5; second <= 14; ++second) {
        p.insert(t(after_ten(second * 1000)));
    }

    const auto lines = p.log_lines();
    EXPECT_EQ(pipeline::count_ending(lines, "orvix::continue_from_db::on_new_event: critical level! New db->zmq merge ts: "
                                                + t("10:00:09.500")),
              1u);
    EXPECT_EQ(p.m_live.get_size(), 5u);  // 10:00:10 to 10:00:14
    EXPECT_EQ(p.m_live.get_oldest_unsent()->value, live("10:00:10.000"));
    ASSERT_EQ(p.m_reader.requests().size(), 2u);
    EXPECT_EQ(p.m_reader.requests()[1].from, at(t("10:00:05.000")));
    EXPECT_TRUE(p.m_reader.requests()[1].from_is_inclusive);
    EXPECT_EQ(p.m_reader.requests()[1].to, at(t("10:00:09.500")));

    deliver_until_hand_over();
    EXPECT_EQ(p.m_kafka.sent(), (strings{db("10:00:01.000"), db("10:00:05.000"), db("10:00:06.000"),
                                         db("10:00:07.000"), db("10:00:08.000"), db("10:00:09.000"),
                                         live("10:00:10.000"), live("10:00:11.000"), live("10:00:12.000"),
                                         live("10:00:13.000"), live("10:00:14.000")}));
}

TEST_F(continue_from_db_test, a_critical_level_during_the_initial_wait_leaves_the_database_alone_until_the_wait_ends)
{
    make(10, t("09:59:59.000"));
    add_rows({"09:59:59.500", "10:00:00.100", "10:00:00.500", "10:00:00.600"});
    pipeline& p = *m_pipeline;
    enter();
    for (int tenth = 1; tenth <= 10; ++tenth) {
        p.insert(t(after_ten(tenth * 100)));
    }
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "critical level! New db->zmq merge ts: " + t("10:00:00.550")), 1u);
    EXPECT_EQ(p.m_live.get_size(), 5u);  // 10:00:00.600 on
    EXPECT_TRUE(p.m_reader.requests().empty());

    finish_initial_wait();
    EXPECT_EQ(p.m_reader.requests()[0].from, at(t("09:59:59.000")));
    EXPECT_EQ(p.m_reader.requests()[0].to, at(t("10:00:00.550")));
    deliver_until_hand_over();
    EXPECT_EQ(p.m_kafka.sent(), (strings{db("09:59:59.500"), db("10:00:00.100"), db("10:00:00.500"),
                                         live("10:00:00.600"), live("10:00:00.700"), live("10:00:00.800"),
                                         live("10:00:00.900"), live("10:00:01.000")}));
}

// A live record stamped far in the past pulls the mean back: moving the end of
// the range there would leave the rest of the range, whose live records are
// already dropped, unread.
TEST_F(continue_from_db_test, a_critical_level_never_moves_the_end_of_the_database_range_back)
{
    make(4, t("10:00:00.000"));
    std::vector<std::string> rows;
    for (int i = 1; i <= 20; ++i) {
        rows.push_back(after_ten(i * 200));
    }
    add_rows(rows);
    pipeline& p = *m_pipeline;
    enter();
    finish_initial_wait();
    // The storage of three pages fills up and the range is still open.
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() >= 9 && !p.m_reader.is_reading(); }));

    p.insert(t("10:00:06.000"));
    p.insert(t("10:00:07.000"));
    p.insert("2024-04-01T00:00:00.000Z");
    p.insert(t("10:00:08.000"));  // critical

    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "critical level! New db->zmq merge ts: " + t("10:00:05.000")), 1u);
    EXPECT_EQ(p.m_live.get_size(), 3u);
    deliver_until_hand_over();
    for (const auto& request : p.m_reader.requests()) {
        EXPECT_EQ(request.to, at(t("10:00:05.000")));
    }
    strings expected;
    for (const auto& row : rows) {
        expected.push_back(db(row));
    }
    expected.push_back(live("10:00:06.000"));
    expected.push_back(live("10:00:07.000"));
    expected.push_back(live("10:00:08.000"));
    EXPECT_EQ(p.m_kafka.sent(), expected);
}

// After an overflow a later record may have been confirmed before an earlier
// one failed: the earlier one is queued when the mode empties the live storage,
// so the range starts before it.
TEST_F(continue_from_db_test, the_range_starts_before_the_oldest_live_record_it_dropped_on_entry)
{
    make(100, t("09:59:58.000"));
    add_rows({"09:59:57.000", "09:59:57.500", "09:59:58.000", "09:59:58.500", "09:59:59.000"});
    pipeline& p = *m_pipeline;
    p.insert(t("09:59:57.500"));
    p.insert(t("09:59:59.000"));
    enter();
    EXPECT_EQ(p.m_live.get_size(), 0u);
    finish_initial_wait();
    EXPECT_EQ(p.m_reader.requests()[0].from, at(t("09:59:57.500")));
    EXPECT_TRUE(p.m_reader.requests()[0].from_is_inclusive);
    // A crash from here on reads them back as well.
    EXPECT_EQ(p.m_persistent.writes(), std::vector<modes_test::timestamp>{at(t("09:59:57.500"))});
    deliver_until_hand_over();
    EXPECT_EQ(p.m_kafka.delivered(), (strings{db("09:59:57.500"), db("09:59:58.000"), db("09:59:58.500"),
                                              db("09:59:59.000")}));
}

// A late live record of the initial wait, older than the last delivered
// timestamp, is dropped at the end of the wait like the others: the range, and
// the stored timestamp with it, go back to it, or a crash would lose it.
TEST_F(continue_from_db_test, the_range_and_the_stored_timestamp_go_back_to_a_late_record_dropped_at_the_end_of_the_wait)
{
    make(100, t("10:00:00.000"));
    add_rows({"09:59:57.000", "09:59:58.000", "10:00:00.000", "10:00:01.000"});
    pipeline& p = *m_pipeline;
    enter();
    p.insert(t("10:00:01.000"));
    p.insert(t("09:59:58.000"));
    finish_initial_wait();

    EXPECT_EQ(p.m_live.get_size(), 0u);
    EXPECT_EQ(p.m_reader.requests()[0].from, at(t("09:59:58.000")));
    EXPECT_TRUE(p.m_reader.requests()[0].from_is_inclusive);
    EXPECT_EQ(p.m_persistent.writes(), std::vector<modes_test::timestamp>{at(t("09:59:58.000"))});
    deliver_until_hand_over();
    EXPECT_EQ(p.m_kafka.delivered(), (strings{db("09:59:58.000"), db("10:00:00.000"), db("10:00:01.000")}));
}

TEST_F(continue_from_db_test, without_a_last_delivered_timestamp_nothing_is_read_back)
{
    make(100, boost::none);
    add_rows({"10:00:01.000"});
    enter();
    finish_initial_wait();
    ASSERT_TRUE(m_pipeline->run_until([&] { return !m_driver->m_successors.empty(); }));
    EXPECT_EQ(m_pipeline->m_reader.requests()[0].from, at(t("10:00:05.000")));
    EXPECT_TRUE(m_pipeline->m_kafka.sent().empty());
    EXPECT_EQ(pipeline::count_ending(m_pipeline->log_lines(),
                                     "No last delivered timestamp: nothing is read back from the database"),
              1u);
}

// Records stamped ahead of the local clock are beyond any database range: they
// stay queued on entry, stay out of the merge timestamp, and are delivered by
// read_from_zmq after the recovery.
TEST_F(continue_from_db_test, records_stamped_ahead_of_the_clock_stay_live_and_out_of_the_merge_timestamp)
{
    make(4, t("10:00:00.000"));
    add_rows({"10:00:01.000", "10:00:06.000", "10:00:07.000"});
    pipeline& p = *m_pipeline;
    const std::string ahead = "2100-01-01T00:00:00.000Z";
    p.insert(t("10:00:01.000"));
    p.insert(ahead);
    enter();
    EXPECT_EQ(p.m_live.get_size(), 1u);
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "db->zmq merge ts: " + t("10:00:05.000")), 1u);

    p.insert(t("10:00:06.000"));
    p.insert(t("10:00:07.000"));
    p.insert(t("10:00:08.000"));  // critical
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "critical level! New db->zmq merge ts: " + t("10:00:07.000")), 1u);
    finish_initial_wait();
    deliver_until_hand_over();

    EXPECT_EQ(p.m_kafka.sent(), (strings{db("10:00:01.000"), db("10:00:06.000"), live("10:00:07.000"),
                                         live("10:00:08.000"), pipeline::value_of(ahead, "live")}));
}

TEST_F(continue_from_db_test, a_database_record_refused_for_good_is_dropped_and_the_recovery_ends)
{
    make(100, t("10:00:00.000"));
    add_rows({"10:00:01.000", "10:00:02.000", "10:00:03.000"});
    pipeline& p = *m_pipeline;
    p.m_kafka.drop_value(db("10:00:02.000"));
    enter();
    finish_initial_wait();
    deliver_until_hand_over();

    EXPECT_EQ(p.m_kafka.dropped(), strings{db("10:00:02.000")});
    EXPECT_EQ(p.m_kafka.delivered(), (strings{db("10:00:01.000"), db("10:00:03.000")}));
    EXPECT_NE(m_driver->successor<orvix::read_from_zmq>(), nullptr);
    EXPECT_EQ(p.m_persistent.get_last_timestamp(), at(t("10:00:03.000")));
}

TEST_F(continue_from_db_test, refused_sends_and_failed_deliveries_are_sent_again_a_second_later)
{
    make(100, t("10:00:00.000"));
    add_rows({"10:00:01.000", "10:00:02.000"});
    pipeline& p = *m_pipeline;
    enter();
    p.m_kafka.refuse_next(1);
    finish_initial_wait();
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.refused() == 1; }));
    EXPECT_TRUE(p.m_kafka.sent().empty());
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 2; }));

    ASSERT_TRUE(p.m_kafka.fail_next());
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "    | " + t("10:00:01.000")), 1u);
    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_TRUE(m_driver->m_successors.empty());
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_NE(m_driver->successor<orvix::read_from_zmq>(), nullptr);
    EXPECT_EQ(p.m_kafka.delivered(), (strings{db("10:00:02.000"), db("10:00:01.000")}));
}

TEST_F(continue_from_db_test, a_confirm_whose_timestamp_cannot_be_stored_still_completes_the_recovery)
{
    make(100, t("10:00:00.000"));
    add_rows({"10:00:01.000"});
    pipeline& p = *m_pipeline;
    enter();
    finish_initial_wait();
    ASSERT_TRUE(p.run_until([&] { return p.m_kafka.outstanding() == 1; }));
    p.m_persistent.set_failing(true);
    ASSERT_TRUE(p.m_kafka.confirm_next());
    EXPECT_NE(m_driver->successor<orvix::read_from_zmq>(), nullptr);
    EXPECT_EQ(pipeline::count_ending(p.log_lines(), "Redis is away"), 1u);
}

}  // namespace
