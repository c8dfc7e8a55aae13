// The recovery mode, built directly with a callback that keeps the successors
// it hands over, on a real events loop with the real event storages and
// database data manager.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/signals.h"
#include "operation_modes/continue_from_db.h"
#include "operation_modes/read_from_zmq.h"
#include "support/mode_driver.h"
#include "support/modes_harness.h"

namespace {

// The test day's instants and texts, the pipeline and the mode driver.
using namespace modes_test;
using orvix::operation_mode;
using strings = std::vector<std::string>;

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

// Every _period a record stamped _lateness() before the clock: its row
// first, then its live copy; each stamp is added to _fed.
core::periodic_timer::ptr start_feed(pipeline& _pipeline, std::chrono::milliseconds _period,
                                     std::vector<timestamp>& _fed,
                                     std::function<std::chrono::milliseconds()> _lateness)
{
    return _pipeline.m_timers.create_periodic_timer(
        _period, "feed",
        [&_pipeline, &_fed, _lateness](core::timer::time_point) {
            const auto stamp = _pipeline.m_timers.current_timestamp() - _lateness();
            const auto text = stamp.to_iso_8601(true, 'T', true);
            _pipeline.add_row(text);
            _pipeline.insert(text);
            _fed.push_back(stamp);
        },
        core::source_location());
}

// The recovery has handed over: read_from_zmq sends the live queue, the feed
// stops, and Kafka confirms everything.
void drain_through_successor(pipeline& _pipeline, mode_driver& _driver, core::periodic_timer& _feed)
{
    auto* successor = _driver.successor<orvix::read_from_zmq>();
    ASSERT_NE(successor, nullptr);
    _driver.drive(*successor);
    _pipeline.run_for(std::chrono::milliseconds(50));
    _feed.stop();
    ASSERT_TRUE(_pipeline.run_until([&] {
        _pipeline.m_kafka.confirm_all();
        return _pipeline.m_live.get_size() == 0 && _pipeline.m_kafka.outstanding() == 0;
    }));
}

// Each stamp fed as a row and its live copy reached Kafka from one side or
// the other; the first five that did not are named.
void expect_every_stamp_delivered(pipeline& _pipeline, const std::vector<timestamp>& _fed)
{
    const auto& delivered = _pipeline.m_kafka.delivered();
    std::size_t missing = 0;
    for (const auto& stamp : _fed) {
        const auto text = stamp.to_iso_8601(true, 'T', true);
        if (std::find(delivered.begin(), delivered.end(), pipeline::value_of(text, "db")) == delivered.end()
            && std::find(delivered.begin(), delivered.end(), pipeline::value_of(text, "live")) == delivered.end()) {
            ADD_FAILURE() << "never delivered: " << text;
            if (++missing == 5) {
                break;
            }
        }
    }
}

// The locating system writes a row when it publishes its record, which may be
// as late as the allowed record delay after the record's stamp. Whatever the
// delay, a live record dropped as covered by the database must be read back
// from it: no page reaches a stamp before the clock has passed that stamp by
// the delay, neither up to the merge timestamp fixed at entry nor up to one
// that a critical level moved close to the clock.
class continue_from_db_delay_test : public ::testing::TestWithParam<std::tuple<int, bool>>
{
};

TEST_P(continue_from_db_delay_test, no_page_reaches_a_record_still_on_its_way)
{
    const std::chrono::milliseconds delay = std::chrono::seconds(std::get<0>(GetParam()));
    const bool moved = std::get<1>(GetParam());
    const std::size_t capacity = 1000;
    // Pages large enough to reach the end of the range at once.
    pipeline p(capacity, 100, at(t("09:58:00.000")), delay);
    const auto entry = at(t("10:00:00.000"));
    p.m_timers.start_clock(entry);
    p.m_reader.set_clock([&p] { return p.m_timers.current_timestamp(); });
    mode_driver driver(p);

    // Every 200 ms a record, stamped at the clock or 80 % of the delay before
    // it, in turn: its row first, then its live copy.
    std::vector<timestamp> fed;
    const auto feed = start_feed(p, std::chrono::milliseconds(200), fed, [&] {
        return fed.size() % 2 == 0 ? delay * 4 / 5 : std::chrono::milliseconds::zero();
    });

    p.log_lines();
    orvix::continue_from_db mode(p.environment(), driver.callback());
    driver.drive(mode);
    const auto entry_lines = p.log_lines();
    ASSERT_EQ(entry_lines.size(), 2u);
    const std::string merge_text = "merge ts: ";
    const auto merge = at(entry_lines[1].substr(entry_lines[1].find(merge_text) + merge_text.size()));
    ASSERT_TRUE(p.run_until([&] { return !p.m_reader.requests().empty(); }));
    if (moved) {
        // A burst raises the critical level: the merge timestamp moves to the
        // middle of the live queue, which reaches the clock.
        p.log_lines();
        const auto now = p.m_timers.current_timestamp();
        for (auto size = p.m_live.get_size(); size * 10 <= capacity * 9; ++size) {
            const auto text = (now - std::chrono::milliseconds(size)).to_iso_8601(true, 'T', true);
            p.add_row(text);
            p.insert(text);
        }
        EXPECT_EQ(pipeline::count_containing(p.log_lines(), "critical level! New db->zmq merge ts: "), 1u);
    }
    // Kafka confirms nothing for the first 2 s of the range, so that records
    // on their way arrive while it is being read; then one by one: what the
    // successor sends at once is confirmed to it.
    ASSERT_TRUE(p.run_until([&] {
        if (p.m_timers.current_timestamp() < entry + std::chrono::seconds(12)) {
            return false;
        }
        while (driver.m_successors.empty() && p.m_kafka.confirm_next()) {
        }
        return !driver.m_successors.empty();
    }, std::chrono::seconds(60)));
    ASSERT_NO_FATAL_FAILURE(drain_through_successor(p, driver, *feed));

    const auto& requests = p.m_reader.requests();
    const auto& times = p.m_reader.request_times();
    ASSERT_EQ(requests.size(), times.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_FALSE(times[i] - delay < requests[i].to)
            << "request " << i << " up to " << requests[i].to << " read at " << times[i];
    }
    if (!moved && delay <= std::chrono::seconds(5)) {
        // The initial wait is enough: the range is read whole at its end.
        EXPECT_EQ(requests.front().to, merge);
    }
    expect_every_stamp_delivered(p, fed);
}

INSTANTIATE_TEST_SUITE_P(delays, continue_from_db_delay_test,
                         ::testing::Combine(::testing::Values(0, 2, 5, 10, 60), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& _info) {
                             return std::to_string(std::get<0>(_info.param)) + "s_"
                                    + (std::get<1>(_info.param) ? "moved_merge" : "entry_merge");
                         });

// The database range up to a merge timestamp is read once the clock has
// passed it by the record delay, while the live queue fills up. A queue that
// holds less than the delay of records at the rate fills up again first, the
// overflow moves the merge timestamp on, and the recovery goes on reading the
// database behind the clock for as long as the rate lasts: it says so once,
// naming the two settings, and loses nothing. A queue that holds more hands
// back and says nothing.
class continue_from_db_queue_test : public ::testing::TestWithParam<std::tuple<int, bool>>
{
};

TEST_P(continue_from_db_queue_test, a_live_queue_shorter_than_the_record_delay_is_reported_once_and_loses_nothing)
{
    const std::chrono::milliseconds delay = std::chrono::seconds(std::get<0>(GetParam()));
    const bool short_queue = std::get<1>(GetParam());
    // Ten records a second; the critical level is 90 % of the capacity.
    const auto period = std::chrono::milliseconds(100);
    const auto span = short_queue ? delay / 2 : delay * 2 + std::chrono::seconds(2);
    const std::size_t capacity = span / period * 10 / 9 + 1;
    pipeline p(capacity, 100, at(t("09:59:59.000")), delay);
    const auto entry = at(t("10:00:00.000"));
    p.m_timers.start_clock(entry);
    mode_driver driver(p);

    std::vector<timestamp> fed;
    const auto feed = start_feed(p, period, fed, [] { return std::chrono::milliseconds::zero(); });

    p.log_lines();
    orvix::continue_from_db mode(p.environment(), driver.callback());
    driver.drive(mode);
    // Kafka confirms at once; what the successor sends is not for this mode.
    const auto handed_over = [&] {
        while (driver.m_successors.empty() && p.m_kafka.confirm_next()) {
        }
        return !driver.m_successors.empty();
    };
    const std::string warning = "The recovery cannot hand back to the live bus: the live queue "
                                "('system.max_storage_size' " + std::to_string(capacity) + " records) fills up in "
                                "less than the record delay ('system.max_record_delay_ms' "
                                + std::to_string(delay.count()) + " ms)";
    std::size_t warnings = 0;
    if (short_queue) {
        // Long after a queue of twice the length would have handed back.
        const auto until = entry + std::chrono::seconds(10) + delay * 2;
        ASSERT_TRUE(p.run_until([&] { return handed_over() || !(p.m_timers.current_timestamp() < until); },
                                std::chrono::seconds(60)));
        EXPECT_TRUE(driver.m_successors.empty()) << "handed back at " << p.m_timers.current_timestamp();
        warnings += pipeline::count_containing(p.log_lines(), warning);
        EXPECT_EQ(warnings, 1u);
        // The rate ends: the clock passes the merge timestamp by the delay.
        feed->stop();
    }
    ASSERT_TRUE(p.run_until(handed_over, std::chrono::seconds(60)));
    ASSERT_NO_FATAL_FAILURE(drain_through_successor(p, driver, *feed));
    warnings += pipeline::count_containing(p.log_lines(), warning);
    EXPECT_EQ(warnings, short_queue ? 1u : 0u);

    expect_every_stamp_delivered(p, fed);
}

INSTANTIATE_TEST_SUITE_P(delays, continue_from_db_queue_test,
                         ::testing::Combine(::testing::Values(2, 10, 30), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& _info) {
                             return std::to_string(std::get<0>(_info.param)) + "s_"
                                    + (std::get<1>(_info.param) ? "short_queue" : "long_queue");
                         });

}  // namespace
