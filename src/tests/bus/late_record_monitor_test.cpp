#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bus/late_record_monitor.h"
#include "support/one_shot_timers.h"
#include "support/modes_harness.h"

namespace {

namespace core = orvix::libs::core;
using modes_test::at;
using modes_test::pipeline;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Simulated time: the clock stands still until the test moves it on, and a
// timer fires when the clock reaches its instant. Counts the clock readings
// and the timers created.
class simulated_timers : public kelvane_test::one_shot_timers
{
public:
    explicit simulated_timers(core::timestamp _now)
        : m_now(_now)
    {
    }

    core::timer::time_point current_time_point() const override
    {
        ++m_readings;
        return core::timer::time_point(m_now - core::timestamp());
    }
    core::timestamp current_timestamp() const override
    {
        ++m_readings;
        return m_now;
    }

    core::timer::ptr create_timer(std::chrono::nanoseconds _duration, const std::string&,
                                  core::timer::callback _callback, core::source_location) override
    {
        auto state = std::make_shared<timer_state>();
        state->due = m_now + std::chrono::duration_cast<milliseconds>(_duration);
        state->callback = std::move(_callback);
        m_timers.push_back(state);
        return std::make_unique<simulated_timer>(state);
    }

    core::timestamp now() const { return m_now; }
    // Moves the clock on to _to, firing on the way, at their instants, the
    // timers that are due.
    void advance_to(core::timestamp _to)
    {
        for (;;) {
            std::shared_ptr<timer_state> next;
            for (const auto& state : m_timers) {
                if (state->waiting && state->due <= _to && (!next || state->due < next->due)) {
                    next = state;
                }
            }
            if (!next) {
                break;
            }
            m_now = next->due;
            next->waiting = false;
            ++m_fired;
            next->callback(core::timer::time_point(m_now - core::timestamp()));
        }
        m_now = _to;
    }
    void advance(milliseconds _duration) { advance_to(m_now + _duration); }

    std::int64_t readings() const { return m_readings; }
    std::size_t fired() const { return m_fired; }
    std::size_t created() const { return m_timers.size(); }
    std::size_t waiting() const
    {
        std::size_t count = 0;
        for (const auto& state : m_timers) {
            count += state->waiting ? 1 : 0;
        }
        return count;
    }

private:
    struct timer_state
    {
        core::timestamp due;
        core::timer::callback callback;
        // Armed and neither fired, stopped nor destroyed.
        bool waiting = true;
    };

    class simulated_timer : public core::timer
    {
    public:
        explicit simulated_timer(std::shared_ptr<timer_state> _state)
            : m_state(std::move(_state))
        {
        }
        ~simulated_timer() override { m_state->waiting = false; }

        bool is_waiting() const override { return m_state->waiting; }
        void reset(time_point) override { throw std::logic_error("not used here"); }
        void stop() override { m_state->waiting = false; }

    private:
        std::shared_ptr<timer_state> m_state;
    };

    core::timestamp m_now;
    mutable std::int64_t m_readings = 0;
    std::size_t m_fired = 0;
    std::vector<std::shared_ptr<timer_state>> m_timers;
};

const milliseconds delay(2000);

std::string first_line(const std::string& _stamp, std::int64_t _lateness)
{
    return "Record stamped " + _stamp + " arrived " + std::to_string(_lateness)
           + " ms after its stamp, later than 'system.max_record_delay_ms' (2000 ms) allows: a stop or a crash now "
             "may lose records this late";
}

std::string count_line(std::int64_t _count, const std::string& _stamp, std::int64_t _lateness)
{
    return std::to_string(_count) + (_count == 1 ? " record arrived" : " records arrived")
           + " later than 'system.max_record_delay_ms' (2000 ms) allows since the last such line; the last one, "
             "stamped "
           + _stamp + ", arrived " + std::to_string(_lateness)
           + " ms after its stamp: a stop or a crash now may lose records this late";
}

TEST(late_record_monitor, waits_a_named_interval_of_ten_seconds_between_lines)
{
    EXPECT_EQ(orvix::late_record_monitor::line_interval, seconds(10));
}

// The rules step by step. The clock starts at 10:00:00.
TEST(late_record_monitor, tells_the_first_late_record_at_once_and_the_others_at_the_interval_end)
{
    pipeline p;
    simulated_timers timers(at("2024-05-01T10:00:00.000Z"));
    orvix::late_record_monitor monitor(timers, p.m_logger, delay);

    // On time: exactly the delay, a record ahead of the clock.
    monitor.on_record(at("2024-05-01T09:59:58.000Z"));
    monitor.on_record(at("2024-05-01T10:00:03.000Z"));
    EXPECT_TRUE(p.log_lines().empty());
    EXPECT_EQ(timers.created(), 0u);

    // The first late record is told at once; the next ones, late or not,
    // are not told before the interval's end.
    monitor.on_record(at("2024-05-01T09:59:57.500Z"));
    EXPECT_EQ(p.log_lines(), std::vector<std::string>{first_line("2024-05-01T09:59:57.500Z", 2500)});
    timers.advance(milliseconds(4000));
    monitor.on_record(at("2024-05-01T09:59:50.000Z"));
    monitor.on_record(at("2024-05-01T10:00:04.000Z"));
    timers.advance(milliseconds(5000));
    monitor.on_record(at("2024-05-01T10:00:06.999Z"));
    monitor.on_record(at("2024-05-01T10:00:07.000Z"));
    timers.advance(milliseconds(999));
    EXPECT_TRUE(p.log_lines().empty());

    // The interval's end (10:00:10) tells the two late ones, with the last.
    timers.advance(milliseconds(1));
    EXPECT_EQ(p.log_lines(), std::vector<std::string>{count_line(2, "2024-05-01T10:00:06.999Z", 2001)});

    // The next interval has one, said at its end (10:00:20), when the late
    // records have stopped.
    timers.advance(milliseconds(3000));
    monitor.on_record(at("2024-05-01T10:00:10.000Z"));
    timers.advance(milliseconds(6999));
    EXPECT_TRUE(p.log_lines().empty());
    timers.advance(milliseconds(1));
    EXPECT_EQ(p.log_lines(), std::vector<std::string>{count_line(1, "2024-05-01T10:00:10.000Z", 3000)});

    // An interval without a late record ends, silently, and with it the
    // watch: the next late record is told at once.
    monitor.on_record(at("2024-05-01T10:00:25.000Z"));
    timers.advance(milliseconds(15000));
    EXPECT_TRUE(p.log_lines().empty());
    EXPECT_EQ(timers.waiting(), 0u);
    monitor.on_record(at("2024-05-01T10:00:30.000Z"));
    EXPECT_EQ(p.log_lines(), std::vector<std::string>{first_line("2024-05-01T10:00:30.000Z", 5000)});

    // One clock reading a record; one timer a line.
    EXPECT_EQ(timers.readings(), 10);
    EXPECT_EQ(timers.created(), 4u);
}

// A stop does not wait for the interval's end: what was counted is told.
TEST(late_record_monitor, tells_what_it_counted_when_it_stops)
{
    pipeline p;
    simulated_timers timers(at("2024-05-01T10:00:00.000Z"));
    {
        orvix::late_record_monitor monitor(timers, p.m_logger, delay);
        monitor.on_record(at("2024-05-01T09:59:55.000Z"));
        timers.advance(milliseconds(1000));
        monitor.on_record(at("2024-05-01T09:59:56.000Z"));
        monitor.on_record(at("2024-05-01T09:59:57.000Z"));
    }
    EXPECT_EQ(p.log_lines(), (std::vector<std::string>{first_line("2024-05-01T09:59:55.000Z", 5000),
                                                       count_line(2, "2024-05-01T09:59:57.000Z", 4000)}));
    // Nothing counted, nothing more said.
    {
        orvix::late_record_monitor monitor(timers, p.m_logger, delay);
        monitor.on_record(at("2024-05-01T09:59:50.000Z"));
    }
    EXPECT_EQ(p.log_lines().size(), 1u);
}

// Late and on-time records interleaved as in the field report (stamps up to
// twice the delay late, about half of them late), ten a second over
// simulated minutes, with quiet stretches between. Each line is checked
// against the late records since the line before.
TEST(late_record_monitor, says_at_most_one_line_an_interval_and_counts_every_late_record)
{
    pipeline p;
    const core::timestamp start = at("2024-05-01T10:00:00.000Z");
    simulated_timers timers(start);
    orvix::late_record_monitor monitor(timers, p.m_logger, delay);
    const milliseconds interval = orvix::late_record_monitor::line_interval;

    std::int64_t records = 0;
    // The records of the stretches with late ones, and the late records.
    std::int64_t mixed = 0;
    std::int64_t late = 0;
    // The late records since the last line, and the last of them.
    std::int64_t unreported = 0;
    core::timestamp last_stamp;
    milliseconds last_lateness(0);
    // When each line came, and when the ones that tell a first late record.
    std::vector<core::timestamp> lines;
    std::vector<core::timestamp> first_lines;
    std::int64_t counted = 0;
    const auto check_lines = [&](bool _after_a_late_record) {
        for (const auto& text : p.log_lines()) {
            const std::string stamp = last_stamp.to_iso_8601(true, 'T', true);
            if (_after_a_late_record) {
                EXPECT_EQ(text, first_line(stamp, last_lateness.count()));
                EXPECT_EQ(unreported, 1);
                first_lines.push_back(timers.now());
            } else {
                EXPECT_EQ(text, count_line(unreported, stamp, last_lateness.count()));
            }
            if (!lines.empty()) {
                EXPECT_GE(timers.now() - lines.back(), interval) << text;
            }
            lines.push_back(timers.now());
            counted += unreported;
            unreported = 0;
        }
    };

    std::mt19937 random(29);
    std::uniform_int_distribution<int> lateness_ms(0, 4000);
    // A record every 100 ms for _duration; late ones only if _late_too.
    // Only a timer's firing or a late record may log, so the lines are
    // looked for then (an on-time record that logged would be caught at the
    // next look).
    const auto feed = [&](seconds _duration, bool _late_too) {
        const core::timestamp end = timers.now() + _duration;
        while (timers.now() < end) {
            const std::size_t fired = timers.fired();
            timers.advance(milliseconds(100));
            if (timers.fired() != fired) {
                check_lines(false);
            }
            const int drawn = lateness_ms(random);
            const milliseconds lateness(_late_too ? drawn : drawn % 2001);
            monitor.on_record(timers.now() - lateness);
            ++records;
            mixed += _late_too ? 1 : 0;
            if (lateness > delay) {
                ++late;
                ++unreported;
                last_stamp = timers.now() - lateness;
                last_lateness = lateness;
                check_lines(true);
            }
        }
    };

    feed(seconds(65), true);
    const core::timestamp first_quiet = timers.now();
    const std::size_t lines_of_first = lines.size();
    feed(seconds(30), false);
    const std::size_t lines_till_quiet = lines.size();
    feed(seconds(45), true);
    const core::timestamp second_quiet = timers.now();
    feed(seconds(30), false);
    // A single late record after the quiet half minute.
    timers.advance(milliseconds(100));
    last_stamp = timers.now() - milliseconds(2001);
    last_lateness = milliseconds(2001);
    monitor.on_record(last_stamp);
    ++records;
    ++late;
    ++unreported;
    check_lines(true);
    const core::timestamp single = timers.now();
    for (int i = 0; i < 6; ++i) {
        timers.advance(seconds(10));
        check_lines(false);
    }

    ASSERT_GT(late, mixed / 3);
    ASSERT_LT(late, mixed * 2 / 3);
    // Every late record was told, and every record read the clock once.
    EXPECT_EQ(unreported, 0);
    EXPECT_EQ(counted, late);
    EXPECT_EQ(timers.readings(), records);
    EXPECT_EQ(timers.created(), lines.size());

    // A line at once for the first late record, and after each quiet stretch.
    ASSERT_EQ(first_lines.size(), 3u);
    EXPECT_LT(first_lines[0] - start, seconds(1));
    EXPECT_GT(first_lines[1] - first_quiet, seconds(30));
    EXPECT_LT(first_lines[1] - first_quiet, seconds(31));
    EXPECT_EQ(first_lines[2], single);
    // While they came, a line every ten seconds: the first late record's at
    // once, then six; the records after the last of these were told at the
    // end of the interval in which they stopped, and then nothing more.
    EXPECT_EQ(lines_of_first, 7u);
    ASSERT_EQ(lines_till_quiet, 8u);
    EXPECT_GT(lines[7], first_quiet);
    EXPECT_EQ(lines[7] - lines[6], interval);
    EXPECT_EQ(lines[8], first_lines[1]);
    // The same after the second stretch.
    ASSERT_GE(lines.size(), 2u);
    const core::timestamp last_of_second = lines[lines.size() - 2];
    EXPECT_GT(last_of_second, second_quiet);
    EXPECT_LE(last_of_second - second_quiet, interval);
    EXPECT_EQ(lines.back(), single);
}

}  // namespace
