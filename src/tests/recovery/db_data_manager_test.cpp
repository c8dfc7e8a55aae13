#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exception.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/timers.h"
#include "recovery/db_data_manager_impl.h"
#include "recovery/db_reader.h"
#include "delivery/event_storage_impl.h"
#include "support/one_shot_timers.h"

namespace {

namespace core = orvix::libs::core;
using orvix::db_reader;
using orvix::event;
using core::timestamp;
using request = db_reader::request_details;

timestamp at(int64_t _milliseconds)
{
    return timestamp(std::chrono::milliseconds(_milliseconds));
}

// `_count` records one millisecond apart from `_first` on.
db_reader::result page(int64_t _first, int _count)
{
    db_reader::result records;
    for (int i = 0; i < _count; ++i) {
        records.push_back(event{at(_first + i), "{\"n\":" + std::to_string(_first + i) + "}"});
    }
    return records;
}

// A reader whose pages the test hands out; it keeps the reader's contract:
// one read at a time, and the busy flag is cleared before a signal.
class scripted_reader : public db_reader
{
public:
    explicit scripted_reader(std::size_t _limit)
        : m_limit(_limit)
    {
    }

    bool start_reading(request_details _request) override
    {
        if (m_reading) {
            ++m_refused;
            return false;
        }
        m_reading = true;
        m_requests.push_back(_request);
        return true;
    }
    bool is_reading() const override { return m_reading; }
    std::size_t get_limit() const override { return m_limit; }
    connection do_on_request_result(request_result_signal::slot_type _slot) override
    {
        return m_result_signal.connect(_slot, boost::signals2::at_back);
    }
    connection do_on_request_fail(request_fail_signal::slot_type _slot) override
    {
        return m_fail_signal.connect(_slot, boost::signals2::at_back);
    }

    void deliver(result _records, boost::optional<request_details> _next = boost::none)
    {
        ASSERT_TRUE(m_reading);
        m_reading = false;
        m_result_signal(std::move(_records), std::move(_next));
    }
    void fail()
    {
        ASSERT_TRUE(m_reading);
        m_reading = false;
        m_fail_signal();
    }

    const std::vector<request_details>& requests() const { return m_requests; }
    int refused() const { return m_refused; }

private:
    std::size_t m_limit;
    bool m_reading = false;
    int m_refused = 0;
    std::vector<request_details> m_requests;
    request_result_signal m_result_signal;
    request_fail_signal m_fail_signal;
};

// Timers that fire when the test says so; it sees each timer's duration and
// name, and whether it was cancelled.
class manual_timers : public kelvane_test::one_shot_timers
{
public:
    struct record
    {
        std::chrono::nanoseconds duration{};
        std::string name;
        core::timer::callback callback;
        bool waiting = true;
        bool destroyed = false;
    };

    core::timer::time_point current_time_point() const override { return {}; }
    // Far beyond the ranges of the tests, unless a test sets it.
    timestamp current_timestamp() const override { return m_now; }
    void set_now(timestamp _now) { m_now = _now; }

    core::timer::ptr create_timer(std::chrono::nanoseconds _duration, const std::string& _name,
                                  core::timer::callback _callback, core::source_location) override
    {
        auto data = std::make_shared<record>();
        data->duration = _duration;
        data->name = _name;
        data->callback = std::move(_callback);
        m_timers.push_back(data);
        return std::make_unique<manual_timer>(data);
    }

    const std::vector<std::shared_ptr<record>>& timers() const { return m_timers; }

    void fire(std::size_t _index)
    {
        auto data = m_timers.at(_index);
        ASSERT_TRUE(data->waiting && !data->destroyed) << "timer " << _index << " is not waiting";
        data->waiting = false;
        data->callback(core::timer::time_point{});
    }

private:
    class manual_timer : public core::timer
    {
    public:
        explicit manual_timer(std::shared_ptr<record> _data)
            : m_data(std::move(_data))
        {
        }
        ~manual_timer() override { m_data->destroyed = true; }
        bool is_waiting() const override { return m_data->waiting && !m_data->destroyed; }
        void reset(time_point) override { m_data->waiting = true; }
        void stop() override { m_data->waiting = false; }

    private:
        std::shared_ptr<record> m_data;
    };

    std::vector<std::shared_ptr<record>> m_timers;
    timestamp m_now = at(1000000000);
};

void expect_request(const request& _actual, int64_t _from, int64_t _to, bool _from_is_inclusive)
{
    EXPECT_EQ(_actual.from, at(_from));
    EXPECT_EQ(_actual.to, at(_to));
    EXPECT_EQ(_actual.from_is_inclusive, _from_is_inclusive);
}

// Pages of 10 records into a storage of three pages, as the application sizes
// them (10000 and 30000).
class db_data_manager_test : public ::testing::Test
{
protected:
    db_data_manager_test()
    {
        m_new_data_connection = m_manager.do_on_new_data([this]() { ++m_new_data; });
    }

    // Takes and confirms `_count` records, oldest first.
    void deliver_records(int _count)
    {
        for (int i = 0; i < _count; ++i) {
            auto taken = m_manager.take_for_processing();
            ASSERT_TRUE(taken);
            m_manager.confirm(*taken);
        }
    }

    core::logger m_logger{"kelvane", "main"};
    scripted_reader m_reader{10};
    orvix::event_storage_impl m_storage{30, m_logger};
    manual_timers m_timers;
    // The connector's default record delay.
    orvix::db_data_manager_impl m_manager{m_reader, m_storage, m_timers, m_logger, std::chrono::milliseconds(2000)};
    core::scoped_connection m_new_data_connection;
    int m_new_data = 0;
};

TEST(db_data_manager, needs_a_storage_of_three_pages)
{
    core::logger logger{"kelvane", "main"};
    manual_timers timers;
    scripted_reader reader{10};
    orvix::event_storage_impl small{29, logger};
    try {
        orvix::db_data_manager_impl manager{reader, small, timers, logger, std::chrono::milliseconds(2000)};
        FAIL() << "a storage of 29 records was accepted for pages of 10";
    } catch (const core::check_failed_exception& e) {
        EXPECT_EQ(e.get_string_error(), "check failed: m_db_reader.get_limit() * 3 <= m_event_storage.get_max_size()");
    }

    orvix::event_storage_impl enough{30, logger};
    orvix::db_data_manager_impl manager{reader, enough, timers, logger, std::chrono::milliseconds(2000)};
    EXPECT_TRUE(manager.is_done());
    EXPECT_TRUE(reader.requests().empty());
}

TEST_F(db_data_manager_test, empty_range_is_read_once_and_done)
{
    m_manager.reset(at(1000), at(2000));
    ASSERT_EQ(m_reader.requests().size(), 1u);
    expect_request(m_reader.requests()[0], 1000, 2000, true);
    EXPECT_FALSE(m_manager.is_done());

    m_reader.deliver({});
    EXPECT_EQ(m_new_data, 1);
    EXPECT_TRUE(m_manager.is_done());
    EXPECT_EQ(m_reader.requests().size(), 1u);
    EXPECT_FALSE(m_manager.take_for_processing());
}

TEST_F(db_data_manager_test, pages_are_asked_for_while_a_whole_page_fits)
{
    m_manager.reset(at(1000), at(9000));
    // Three full pages: after each the reader names the next start.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_reader.requests().size(), static_cast<std::size_t>(i + 1));
        const int64_t first = 1001 + 10 * i;
        m_reader.deliver(page(first, 10), request{at(first + 9), at(9000)});
        EXPECT_EQ(m_new_data, i + 1);
    }
    expect_request(m_reader.requests()[1], 1010, 9000, false);
    expect_request(m_reader.requests()[2], 1020, 9000, false);
    EXPECT_EQ(m_storage.get_size(), 30u);
    // The storage is full: no fourth request until only two pages are left.
    EXPECT_EQ(m_reader.requests().size(), 3u);
    deliver_records(9);
    EXPECT_EQ(m_storage.get_size(), 21u);
    EXPECT_EQ(m_reader.requests().size(), 3u);
    deliver_records(1);
    ASSERT_EQ(m_reader.requests().size(), 4u);
    expect_request(m_reader.requests()[3], 1030, 9000, false);

    // Records are handed out oldest first, whatever order the page had.
    m_reader.deliver({event{at(1040), "b"}, event{at(1035), "a"}});
    auto oldest = m_manager.take_for_processing();
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->ev.timestamp, at(1011));
    m_manager.confirm(*oldest);
    deliver_records(19);
    auto a = m_manager.take_for_processing();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ev.value, "a");
    // The final page closed the range; the records left keep it from done.
    EXPECT_FALSE(m_manager.is_done());
    m_manager.return_to_unsent(a->key);
    deliver_records(1);
    EXPECT_FALSE(m_manager.is_done());
    auto b = m_manager.take_for_processing();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ev.value, "b");
    EXPECT_FALSE(m_manager.is_done());
    m_manager.confirm(*b);
    EXPECT_TRUE(m_manager.is_done());
    EXPECT_EQ(m_reader.requests().size(), 4u);
}

TEST_F(db_data_manager_test, later_stretch_starts_at_the_old_end_inclusively)
{
    m_manager.reset(at(1000), at(2000));
    m_reader.deliver(page(1500, 1));
    EXPECT_TRUE(m_storage.get_size() == 1u && !m_manager.is_done());
    deliver_records(1);
    EXPECT_TRUE(m_manager.is_done());

    // A record at exactly 2000 was outside the first stretch (its end is
    // exclusive), so the next stretch must include it.
    m_manager.change_end_time(at(3000));
    EXPECT_FALSE(m_manager.is_done());
    ASSERT_EQ(m_reader.requests().size(), 2u);
    expect_request(m_reader.requests()[1], 2000, 3000, true);

    // The pages within a stretch start exclusively where the reader says.
    m_reader.deliver(page(2000, 10), request{at(2009), at(3000)});
    ASSERT_EQ(m_reader.requests().size(), 3u);
    expect_request(m_reader.requests()[2], 2009, 3000, false);
    m_reader.deliver(page(2009, 3));
    EXPECT_EQ(m_reader.requests().size(), 3u);

    // A stretch that read nothing leaves its end still to be read.
    m_manager.change_end_time(at(3000));
    ASSERT_EQ(m_reader.requests().size(), 4u);
    expect_request(m_reader.requests()[3], 3000, 3000, true);
    m_reader.deliver({});
    m_manager.change_end_time(at(4000));
    ASSERT_EQ(m_reader.requests().size(), 5u);
    expect_request(m_reader.requests()[4], 3000, 4000, true);

    // A reset reads its start's own instant too: records of the last
    // delivered instant need not all have been delivered.
    m_reader.deliver({});
    deliver_records(13);
    EXPECT_TRUE(m_manager.is_done());
    m_manager.reset(at(5000), at(6000));
    ASSERT_EQ(m_reader.requests().size(), 6u);
    expect_request(m_reader.requests()[5], 5000, 6000, true);
}

// A row reaches the table up to the record delay (2 s here) after its stamp:
// what lies closer to the clock is read only once the clock has moved on, in
// stretches of at least a second, or the whole rest when that is shorter.
TEST_F(db_data_manager_test, what_lies_within_the_record_delay_of_the_clock_is_read_once_the_clock_has_passed_it)
{
    m_timers.set_now(at(10000));
    m_manager.reset(at(1000), at(20000));
    ASSERT_EQ(m_reader.requests().size(), 1u);
    expect_request(m_reader.requests()[0], 1000, 8000, true);
    // A full page goes on at once, still up to what the clock allows.
    m_timers.set_now(at(10200));
    m_reader.deliver(page(1000, 10), request{at(1009), at(8000)});
    ASSERT_EQ(m_reader.requests().size(), 2u);
    expect_request(m_reader.requests()[1], 1009, 8200, false);
    m_reader.deliver(page(1009, 2));
    deliver_records(12);

    // Less than a second is old enough: the read waits for a whole second.
    ASSERT_EQ(m_reader.requests().size(), 2u);
    EXPECT_FALSE(m_manager.is_done());
    ASSERT_EQ(m_timers.timers().size(), 1u);
    EXPECT_EQ(m_timers.timers()[0]->name, "wait for the record delay");
    EXPECT_EQ(m_timers.timers()[0]->duration, std::chrono::milliseconds(1000));
    m_timers.set_now(at(11700));
    m_timers.fire(0);
    ASSERT_EQ(m_reader.requests().size(), 3u);
    expect_request(m_reader.requests()[2], 8200, 9700, true);
    m_reader.deliver({});

    // The end moved closer meanwhile: the rest, shorter than a second, is
    // waited for whole.
    m_manager.change_end_time(at(10000));
    ASSERT_EQ(m_timers.timers().size(), 3u);
    EXPECT_TRUE(m_timers.timers()[1]->destroyed);
    EXPECT_EQ(m_timers.timers()[2]->duration, std::chrono::milliseconds(300));
    m_timers.set_now(at(12000));
    m_timers.fire(2);
    ASSERT_EQ(m_reader.requests().size(), 4u);
    expect_request(m_reader.requests()[3], 9700, 10000, true);
    m_reader.deliver({});
    EXPECT_TRUE(m_manager.is_done());

    // An empty range has nothing to wait for.
    m_manager.reset(at(13000), at(13000));
    ASSERT_EQ(m_reader.requests().size(), 5u);
    expect_request(m_reader.requests()[4], 13000, 13000, true);
}

TEST_F(db_data_manager_test, end_moved_during_a_read_is_read_after_it)
{
    struct step
    {
        const char* name;
        bool full_page;
    };
    for (const step& s : {step{"final page", false}, step{"full page", true}}) {
        SCOPED_TRACE(s.name);
        scripted_reader reader{10};
        orvix::event_storage_impl storage{30, m_logger};
        orvix::db_data_manager_impl manager{reader, storage, m_timers, m_logger, std::chrono::milliseconds(2000)};

        manager.reset(at(1000), at(2000));
        manager.change_end_time(at(3000));
        // The reader was busy: the running read still ends at 2000.
        EXPECT_EQ(reader.requests().size(), 1u);
        EXPECT_EQ(reader.refused(), 1);

        if (s.full_page) {
            reader.deliver(page(1001, 10), request{at(1010), at(2000)});
            ASSERT_EQ(reader.requests().size(), 2u);
            expect_request(reader.requests()[1], 1010, 3000, false);
            reader.deliver(page(1010, 1));
        } else {
            reader.deliver(page(1001, 3));
            ASSERT_EQ(reader.requests().size(), 2u);
            expect_request(reader.requests()[1], 2000, 3000, true);
            EXPECT_FALSE(manager.is_done());
            reader.deliver({});
        }
        EXPECT_EQ(reader.requests().size(), 2u);
        while (auto taken = manager.take_for_processing()) {
            manager.confirm(*taken);
        }
        EXPECT_TRUE(manager.is_done());
    }
}

TEST_F(db_data_manager_test, failed_read_is_retried_after_a_second_from_the_same_start)
{
    m_manager.reset(at(1000), at(5000));
    m_reader.deliver(page(1001, 10), request{at(1010), at(5000)});
    ASSERT_EQ(m_reader.requests().size(), 2u);

    m_reader.fail();
    EXPECT_EQ(m_new_data, 1);
    ASSERT_EQ(m_timers.timers().size(), 1u);
    EXPECT_EQ(m_timers.timers()[0]->duration, std::chrono::seconds(1));
    EXPECT_EQ(m_timers.timers()[0]->name, "wait between requests");
    EXPECT_EQ(m_reader.requests().size(), 2u);

    m_timers.fire(0);
    ASSERT_EQ(m_reader.requests().size(), 3u);
    expect_request(m_reader.requests()[2], 1010, 5000, false);

    // A second failure waits again; the retry asks up to the end that holds
    // when it fires.
    m_reader.fail();
    ASSERT_EQ(m_timers.timers().size(), 2u);
    EXPECT_TRUE(m_timers.timers()[0]->destroyed);
    m_manager.change_end_time(at(6000));
    ASSERT_EQ(m_reader.requests().size(), 4u);
    expect_request(m_reader.requests()[3], 1010, 6000, false);
    // That read fails too: its wait replaces the pending one.
    m_reader.fail();
    ASSERT_EQ(m_timers.timers().size(), 3u);
    EXPECT_TRUE(m_timers.timers()[1]->destroyed);
    m_timers.fire(2);
    ASSERT_EQ(m_reader.requests().size(), 5u);
    expect_request(m_reader.requests()[4], 1010, 6000, false);
    m_reader.deliver({});
    deliver_records(10);
    EXPECT_TRUE(m_manager.is_done());
}

TEST_F(db_data_manager_test, reset_while_reading_throws_and_changes_nothing)
{
    m_manager.reset(at(1000), at(5000));
    m_reader.deliver(page(1001, 10), request{at(1010), at(5000)});
    auto taken = m_manager.take_for_processing();
    ASSERT_TRUE(taken);
    try {
        m_manager.reset(at(7000), at(8000));
        FAIL() << "reset was accepted while a read runs";
    } catch (const core::check_failed_exception& e) {
        EXPECT_EQ(e.get_string_error(), "check failed: ! m_db_reader.is_reading()");
    }
    EXPECT_EQ(m_storage.get_size(), 10u);
    EXPECT_EQ(m_storage.get_processing_size(), 1u);

    // The range goes on as before.
    m_reader.deliver(page(1010, 2));
    ASSERT_EQ(m_reader.requests().size(), 2u);
    expect_request(m_reader.requests()[1], 1010, 5000, false);
    EXPECT_EQ(m_storage.get_size(), 12u);

    // Once no read runs, reset empties the storage, records in processing too.
    m_manager.reset(at(7000), at(8000));
    EXPECT_EQ(m_storage.get_size(), 0u);
    ASSERT_EQ(m_reader.requests().size(), 3u);
    expect_request(m_reader.requests()[2], 7000, 8000, true);
}

TEST_F(db_data_manager_test, destroyed_manager_hears_no_more_of_its_reader)
{
    scripted_reader reader{10};
    orvix::event_storage_impl storage{30, m_logger};
    int new_data = 0;
    {
        orvix::db_data_manager_impl manager{reader, storage, m_timers, m_logger, std::chrono::milliseconds(2000)};
        core::scoped_connection connection = manager.do_on_new_data([&]() { ++new_data; });
        manager.reset(at(1000), at(2000));
    }
    reader.deliver(page(1001, 5));
    EXPECT_EQ(new_data, 0);
    EXPECT_EQ(storage.get_size(), 0u);
}

}  // namespace
