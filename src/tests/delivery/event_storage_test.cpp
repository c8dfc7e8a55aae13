/*
 * Exercises event_storage_impl, a bounded store that holds records in a queue ordered by timestamp
 * and, once taken, in a separate collection of records in processing. A record enters through
 * insert, is handed out by take_for_processing under a key, and leaves through erase when
 * confirmed or goes back to the queue through return_to_unsent. Both collections count towards the
 * capacity, the critical level and the oldest pending time, and erase_older_than and clear act on
 * both. The fixture's logger writes to a collector socket, from which the tests read log records
 * one at a time in the order of writing.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "delivery/event_storage_impl.h"
#include "records/record_text_pool.h"
#include "support/log_collector.h"

namespace {

using orvix::event;
using orvix::event_storage_impl;
using orvix::id;
using orvix::libs::core::timestamp;

// Counts from the Unix epoch, so at(500) appears in the log as 1970-01-01T00:00:00.500Z.
timestamp at(int64_t _milliseconds)
{
    return timestamp(std::chrono::milliseconds(_milliseconds));
}

event make_event(int64_t _milliseconds, std::string _value)
{
    return event{ at(_milliseconds), std::move(_value) };
}

// The root logger with its debug socket connected to a PULL socket of the
// test, so that the records can be read back.
class logged_storage_test : public ::testing::Test
{
protected:
    // Takes the connect record out of the collector, so that the first record a test reads is one
    // written by its own actions.
    logged_storage_test()
    {
        m_logger.connect(m_collector.endpoint());
        // The connect itself logs one record.
        expect_record_containing("Connected to socket");
    }

    std::string next_record() { return m_collector.receive(); }

    // Consumes exactly one record whether it matches or not, so expectations must follow the order
    // of logging, and an extra record in between makes the next one fail.
    void expect_record_containing(const std::string& _text)
    {
        const std::string record = next_record();
        EXPECT_NE(record.find(_text), std::string::npos) << "record: " << record;
    }

    // Declared before the logger, so it is still there when the logger is destroyed.
    kelvane_test::log_collector m_collector;
    orvix::libs::core::logger m_logger{ "kelvane", "test" };
};

using event_storage_test = logged_storage_test;

// The queue's records front to back, taking each one (the storage is then all
// in processing).
std::vector<std::string> drain(event_storage_impl& _storage)
{
    std::vector<std::string> values;
    while (auto taken = _storage.take_for_processing()) {
        values.push_back(taken->ev.value);
    }
    return values;
}

TEST_F(event_storage_test, queue_is_in_timestamp_order_with_equal_timestamps_in_arrival_order)
{
    event_storage_impl storage(10, m_logger);
    ASSERT_TRUE(storage.insert(make_event(5, "5a")));
    ASSERT_TRUE(storage.insert(make_event(3, "3")));
    // Has the same time as "5a" and goes behind it, while "3", "4" and "1" arrive late and are
    // sorted in front.
    ASSERT_TRUE(storage.insert(make_event(5, "5b")));
    ASSERT_TRUE(storage.insert(make_event(4, "4")));
    ASSERT_TRUE(storage.insert(make_event(1, "1")));
    ASSERT_TRUE(storage.insert(make_event(6, "6")));

    EXPECT_EQ(storage.get_oldest_unsent()->value, "1");
    EXPECT_EQ(storage.get_newest_unsent()->value, "6");
    EXPECT_EQ(drain(storage), (std::vector<std::string>{ "1", "3", "4", "5a", "5b", "6" }));
}

TEST_F(event_storage_test, returned_record_goes_behind_equal_and_older_ones)
{
    event_storage_impl storage(10, m_logger);
    storage.insert(make_event(5, "A"));
    storage.insert(make_event(5, "B"));
    auto a = storage.take_for_processing();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ev.value, "A");
    // A returned record is placed like a new arrival: "A" was first in, but now stands behind "B",
    // which has the same time 5.
    EXPECT_TRUE(storage.return_to_unsent(a->key));
    EXPECT_EQ(storage.get_processing_size(), 0u);
    EXPECT_EQ(storage.get_oldest_unsent()->value, "B");
    EXPECT_EQ(storage.get_newest_unsent()->value, "A");

    // A record that comes back between older and newer ones finds its place.
    event_storage_impl mixed(10, m_logger);
    mixed.insert(make_event(4, "4"));
    auto four = mixed.take_for_processing();
    mixed.insert(make_event(2, "2"));
    mixed.insert(make_event(4, "4b"));
    mixed.insert(make_event(7, "7"));
    // The queue holds 2, 4b and 7 at this point; the returned 4 goes behind its equal 4b and in
    // front of 7.
    ASSERT_TRUE(mixed.return_to_unsent(four->key));
    EXPECT_EQ(drain(mixed), (std::vector<std::string>{ "2", "4b", "4", "7" }));
}

TEST_F(event_storage_test, capacity_counts_records_in_processing)
{
    event_storage_impl storage(3, m_logger);
    EXPECT_TRUE(storage.insert(make_event(1, "1")));
    EXPECT_TRUE(storage.insert(make_event(2, "2")));
    EXPECT_TRUE(storage.insert(make_event(3, "3")));
    // A full storage refuses the new record; it does not drop an old one to make room.
    EXPECT_FALSE(storage.insert(make_event(4, "4")));

    auto taken = storage.take_for_processing();
    ASSERT_TRUE(taken);
    EXPECT_EQ(storage.get_size(), 3u);
    EXPECT_EQ(storage.get_processing_size(), 1u);
    // Taking a record frees no room: two queued and one in processing still make three. Only the
    // erase below brings the size to 2 and lets the next insert in.
    EXPECT_FALSE(storage.insert(make_event(5, "5")));

    EXPECT_EQ(storage.erase(taken->key), 1u);
    EXPECT_EQ(storage.get_size(), 2u);
    EXPECT_TRUE(storage.insert(make_event(6, "6")));
    EXPECT_EQ(storage.get_max_size(), 3u);
}

TEST_F(event_storage_test, storage_of_capacity_zero_refuses_everything_silently)
{
    event_storage_impl storage(0, m_logger);
    int signals = 0;
    storage.do_on_new_event([&](bool) { ++signals; });
    EXPECT_FALSE(storage.insert(make_event(1, "1")));
    EXPECT_FALSE(storage.insert(make_event(2, "2")));
    // A refused insert raises no signal, so slots hear only of records that were really stored.
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(storage.get_size(), 0u);
    EXPECT_FALSE(storage.take_for_processing());
}

TEST_F(event_storage_test, new_event_signal_carries_the_critical_level)
{
    // Capacity, the first size at which the level is critical.
    const std::vector<std::pair<std::size_t, std::size_t>> cases{ { 10, 10 }, { 100, 91 }, { 10000, 9001 }, { 1, 1 } };
    // In all four cases the level starts at the first size above nine tenths of the capacity: with
    // 100, a size of 90 is not critical and 91 is; with 10, a size of 9 is not and 10 is.
    for (const auto& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.first));
        event_storage_impl storage(c.first, m_logger);
        std::vector<bool> flags;
        std::vector<std::size_t> sizes;
        // The slot calls back into the storage while insert is still running, so insert must have
        // finished its own changes before it raises the signal.
        storage.do_on_new_event([&](bool _critical) {
            flags.push_back(_critical);
            sizes.push_back(storage.get_size());
        });
        for (std::size_t i = 0; i < c.first; ++i) {
            ASSERT_TRUE(storage.insert(make_event(static_cast<int64_t>(i), "x")));
        }
        EXPECT_FALSE(storage.insert(make_event(0, "refused")));
        // One signal for each stored record, none for the refused one.
        ASSERT_EQ(flags.size(), c.first);
        for (std::size_t i = 0; i < flags.size(); ++i) {
            // The signal already counts the new record.
            EXPECT_EQ(sizes[i], i + 1);
            EXPECT_EQ(flags[i], i + 1 >= c.second) << "insert " << i + 1;
        }
        EXPECT_TRUE(storage.is_critical_level());

        // Records in processing count towards the level as well.
        while (storage.take_for_processing()) {
        }
        EXPECT_TRUE(storage.is_critical_level());
    }
}

TEST_F(event_storage_test, slots_run_in_connection_order_and_their_exception_leaves_the_record_queued)
{
    event_storage_impl storage(10, m_logger);
    std::string order;
    // The returned connection is dropped here and the slot still runs below: a slot stays
    // connected until disconnect() is called on its connection.
    storage.do_on_new_event([&](bool) { order += "1"; });
    auto second = storage.do_on_new_event([&](bool) { order += "2"; });
    storage.insert(make_event(1, "1"));
    EXPECT_EQ(order, "12");
    second.disconnect();

    storage.do_on_new_event([](bool) { throw std::runtime_error("slot failed"); });
    // The exception passes through insert to the caller although the record is already queued. A
    // caller that inserted again after it would store the record twice.
    EXPECT_THROW(storage.insert(make_event(2, "2")), std::runtime_error);
    EXPECT_EQ(storage.get_size(), 2u);
    EXPECT_EQ(storage.get_newest_unsent()->value, "2");
}

TEST_F(event_storage_test, unsent_accessors_see_only_the_queue)
{
    event_storage_impl storage(10, m_logger);
    EXPECT_FALSE(storage.get_oldest_unsent());
    EXPECT_FALSE(storage.get_newest_unsent());
    storage.insert(make_event(1, "1"));
    storage.insert(make_event(2, "2"));
    // The result is thrown away, yet the record stays in processing: letting go of what was handed
    // out neither confirms nor returns it.
    storage.take_for_processing();
    storage.take_for_processing();
    EXPECT_FALSE(storage.take_for_processing());
    EXPECT_FALSE(storage.get_oldest_unsent());
    EXPECT_FALSE(storage.get_newest_unsent());
    EXPECT_EQ(storage.get_size(), 2u);
    EXPECT_EQ(storage.get_processing_size(), 2u);
}

TEST_F(event_storage_test, unknown_keys_are_reported_by_the_result)
{
    event_storage_impl storage(10, m_logger);
    storage.insert(make_event(1, "1"));
    storage.insert(make_event(2, "2"));
    auto taken = storage.take_for_processing();
    ASSERT_TRUE(taken);
    const id key = taken->key;

    EXPECT_EQ(storage.erase(key), 1u);
    // A key means nothing once its record is erased. The calls then answer 0 or false, just as for
    // key + 100, which was never handed out; none of them throws.
    EXPECT_EQ(storage.erase(key), 0u);
    EXPECT_FALSE(storage.return_to_unsent(key));
    EXPECT_FALSE(storage.return_to_unsent(key + 100));
    EXPECT_EQ(storage.get_size(), 1u);
    EXPECT_EQ(drain(storage), (std::vector<std::string>{ "2" }));
}

// Lets a test look at the storage's own copy of a record in processing.
class inspectable_storage : public event_storage_impl
{
public:
    using event_storage_impl::event_storage_impl;
    using event_storage_impl::find_in_processing;
};

TEST_F(event_storage_test, record_in_processing_keeps_its_address)
{
    inspectable_storage storage(5000, m_logger);
    storage.insert(make_event(0, "first"));
    auto first = storage.take_for_processing();
    ASSERT_TRUE(first);
    const event* address = &first->ev;
    ASSERT_EQ(storage.find_in_processing(first->key), address);
    // A text this short usually lies inside the string object itself, so this pointer would change
    // too if the record were moved.
    const char* text = first->ev.value.data();

    // Many inserts, takes and returns around it (the collections grow and rehash).
    for (int i = 1; i < 4000; ++i) {
        storage.insert(make_event(i, std::string(40, 'x')));
    }
    // The keys are collected first and returned afterwards. Returning them inside the loop would
    // put each record back into the queue and the loop would never end.
    std::vector<id> keys;
    while (auto taken = storage.take_for_processing()) {
        keys.push_back(taken->key);
    }
    for (id key : keys) {
        storage.return_to_unsent(key);
    }

    // The storage still holds the record where the reference handed out points.
    const event* now = storage.find_in_processing(first->key);
    ASSERT_EQ(now, address);
    EXPECT_EQ(now->value.data(), text);
    EXPECT_EQ(now->value, "first");
    EXPECT_EQ(storage.erase(first->key), 1u);
    EXPECT_EQ(storage.find_in_processing(first->key), nullptr);
}

// The oldest record not yet delivered, whether queued or in processing,
// through every operation that adds, moves or removes one.
TEST_F(event_storage_test, oldest_pending_follows_queued_and_in_processing_records)
{
    event_storage_impl storage(10, m_logger);
    const auto oldest = [&]() { return storage.get_oldest_pending(); };
    EXPECT_FALSE(oldest());

    storage.insert(make_event(20, "20"));
    storage.insert(make_event(30, "30"));
    // Reads the earliest time over both collections; the result is empty when no record is left in
    // either.
    EXPECT_EQ(oldest(), at(20));
    auto twenty = storage.take_for_processing();
    auto thirty = storage.take_for_processing();
    EXPECT_EQ(oldest(), at(20));  // in processing still counts

    storage.insert(make_event(40, "40"));
    EXPECT_TRUE(storage.erase(thirty->key));  // confirmed out of order
    EXPECT_EQ(oldest(), at(20));
    EXPECT_TRUE(storage.return_to_unsent(twenty->key));  // failed: queued again
    EXPECT_EQ(oldest(), at(20));
    auto twenty_again = storage.take_for_processing();
    EXPECT_TRUE(storage.erase(twenty_again->key));
    // 20 and 30 are both confirmed by now, which leaves 40 as the only record.
    EXPECT_EQ(oldest(), at(40));

    storage.insert(make_event(10, "late"));
    EXPECT_EQ(oldest(), at(10));
    auto late = storage.take_for_processing();
    storage.insert(make_event(15, "15"));
    auto fifteen = storage.take_for_processing();
    EXPECT_EQ(oldest(), at(10));
    storage.erase_older_than(at(12));  // drops the late one in processing
    EXPECT_EQ(oldest(), at(15));
    // Confirming a record that was dropped for its age while in processing is harmless and erases
    // nothing.
    EXPECT_EQ(storage.erase(late->key), 0u);
    // The bound itself is kept: 15, which is in processing, goes, and 40 stays.
    storage.erase_older_than(at(40));  // and the queue's front
    EXPECT_EQ(oldest(), at(40));
    EXPECT_EQ(storage.erase(fifteen->key), 0u);

    storage.take_for_processing();
    // The record with time 40 is in processing here, so the empty result below shows that clear
    // forgets such records as well.
    storage.clear();
    EXPECT_FALSE(oldest());
    storage.insert(make_event(50, "50"));
    EXPECT_EQ(oldest(), at(50));
}

// Records taken, confirmed, returned and taken again, round after round: what
// one record leaves behind is reused for the next, which must still carry its
// own key, text and time, and the oldest pending time must follow them all.
TEST_F(event_storage_test, records_taken_after_others_were_confirmed_or_returned_keep_their_own_contents)
{
    // The storage never comes near its capacity: each round adds 6 records and confirms half,
    // rounded up, so 6 leave 3, 9 leave 4, 10 leave 5, and from then on 11 leave 5.
    inspectable_storage storage(100, m_logger);
    std::map<id, std::string> in_processing;
    std::map<std::string, int64_t> times;
    std::multiset<int64_t> pending;
    int64_t next = 1000;
    for (int round = 0; round < 20; ++round) {
        // A late record now and then goes in front of the queue.
        for (int i = 0; i < 6; ++i) {
            // In rounds 0, 3, 6 and so on the sixth record lies 500 ms back and does not advance
            // the clock. In round 0 the times are 1000 to 1004 and then 505.
            const int64_t time = (i == 5 && round % 3 == 0) ? next - 500 : next++;
            const std::string value = "record " + std::to_string(round) + "/" + std::to_string(i);
            ASSERT_TRUE(storage.insert(make_event(time, value)));
            times[value] = time;
            pending.insert(time);
        }
        while (auto taken = storage.take_for_processing()) {
            // The loop below empties the map in every round, so a key found here was given to two
            // records that are in processing at the same time.
            ASSERT_EQ(in_processing.count(taken->key), 0u) << "key " << taken->key << " handed out twice";
            EXPECT_EQ(taken->ev.timestamp, at(times.at(taken->ev.value))) << taken->ev.value;
            in_processing[taken->key] = taken->ev.value;
        }
        // Every other record is confirmed, the rest fail and are queued again.
        bool confirm = true;
        for (auto it = in_processing.begin(); it != in_processing.end();) {
            const event* own = storage.find_in_processing(it->first);
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(own->value, it->second);
            if (confirm) {
                EXPECT_EQ(storage.erase(it->first), 1u);
                // Removes a single entry through its iterator; erasing by value would remove all
                // records with that time from the model.
                pending.erase(pending.find(times.at(it->second)));
            } else {
                EXPECT_TRUE(storage.return_to_unsent(it->first));
            }
            confirm = !confirm;
            it = in_processing.erase(it);
            // Compared after every single step, not just once a round. At least three records
            // remain pending in any round, so begin() is valid.
            ASSERT_EQ(storage.get_oldest_pending(), at(*pending.begin()));
        }
        EXPECT_EQ(storage.get_size(), pending.size());
    }
}

// A delivered record's text memory is reused by a record built later; a
// record that failed keeps its text.
TEST_F(event_storage_test, a_confirmed_records_text_memory_is_kept_for_the_next_record)
{
    // Empties the pool, which outlives a single test: as long as it has kept memory, take() gives
    // a string with more capacity than a fresh one. Leftovers from earlier tests could otherwise
    // be handed out below in place of the expected memory.
    while (orvix::record_text_pool::take().capacity() > std::string().capacity()) {
    }
    event_storage_impl storage(10, m_logger);
    // 300 characters do not fit inside a string object, so each text has memory of its own whose
    // address can be followed.
    storage.insert(make_event(1, std::string(300, 'a')));
    storage.insert(make_event(2, std::string(300, 'b')));
    auto confirmed = storage.take_for_processing();
    auto failed = storage.take_for_processing();
    // Read before the erase, after which the record must no longer be touched; later only the
    // address is compared.
    const char* const confirmed_memory = confirmed->ev.value.data();
    ASSERT_EQ(storage.erase(confirmed->key), 1u);
    ASSERT_TRUE(storage.return_to_unsent(failed->key));

    EXPECT_EQ(orvix::record_text_pool::take().data(), confirmed_memory);
    // The pool held just one text. The failed record gave nothing to it, as its text went back to
    // the queue.
    EXPECT_EQ(orvix::record_text_pool::take().capacity(), std::string().capacity());
    EXPECT_EQ(storage.get_oldest_unsent()->value, std::string(300, 'b'));
}

TEST_F(event_storage_test, newest_unsent_until_a_bound_skips_the_later_records)
{
    event_storage_impl storage(10, m_logger);
    EXPECT_FALSE(storage.get_newest_unsent_until(at(100)));
    for (int64_t ms : { 10, 20, 20, 30 }) {
        // The number after the slash is the size before the insert, which tells the two equal
        // times apart: 10/0, 20/1, 20/2, 30/3.
        storage.insert(make_event(ms, std::to_string(ms) + "/" + std::to_string(storage.get_size())));
    }
    storage.insert(make_event(5000, "ahead"));

    EXPECT_FALSE(storage.get_newest_unsent_until(at(9)));
    EXPECT_EQ(storage.get_newest_unsent_until(at(10))->value, "10/0");
    // The bound need not match a record. Both records of time 20 qualify, and the one further back
    // in the queue is the newest. A record exactly at the bound counts as well, as the checks with
    // 10 and 5000 show.
    EXPECT_EQ(storage.get_newest_unsent_until(at(25))->value, "20/2");
    EXPECT_EQ(storage.get_newest_unsent_until(at(4999))->value, "30/3");
    EXPECT_EQ(storage.get_newest_unsent_until(at(5000))->value, "ahead");
}

TEST_F(event_storage_test, erase_older_than_removes_strictly_older_records_and_logs_the_count)
{
    event_storage_impl storage(10, m_logger);
    for (int64_t ms : { 1000, 2000, 3000, 4000 }) {
        storage.insert(make_event(ms, std::to_string(ms)));
    }

    storage.erase_older_than(at(500));
    // The call is logged even when it removes nothing.
    expect_record_containing("erase_older_than: ts: 1970-01-01T00:00:00.500Z, count: 0");
    EXPECT_EQ(storage.get_size(), 4u);

    // 1000 and 2000 are taken; 1000 is older than the bound, 2000 equals it.
    auto oldest = storage.take_for_processing();
    auto second = storage.take_for_processing();
    ASSERT_TRUE(oldest && second);
    storage.insert(make_event(1500, "1500"));
    // Removes 1000 from processing and 1500 from the queue, which makes the logged count of 2. Of
    // five records 2000, 3000 and 4000 remain.
    storage.erase_older_than(at(2000));
    expect_record_containing("erase_older_than: ts: 1970-01-01T00:00:02.000Z, count: 2");

    EXPECT_EQ(storage.get_size(), 3u);
    EXPECT_EQ(storage.erase(oldest->key), 0u);
    // The record equal to the bound kept its key through the cleaning and can still be returned;
    // it goes to the front of the queue.
    EXPECT_TRUE(storage.return_to_unsent(second->key));
    EXPECT_EQ(drain(storage), (std::vector<std::string>{ "2000", "3000", "4000" }));
}

TEST_F(event_storage_test, clear_keeps_the_key_counter)
{
    event_storage_impl storage(10, m_logger);
    storage.insert(make_event(1, "1"));
    storage.insert(make_event(2, "2"));
    storage.insert(make_event(3, "3"));
    // Keys are given out on taking, not on inserting, and start at 0.
    EXPECT_EQ(storage.take_for_processing()->key, 0u);
    EXPECT_EQ(storage.take_for_processing()->key, 1u);

    storage.clear();
    EXPECT_EQ(storage.get_size(), 0u);
    EXPECT_EQ(storage.get_processing_size(), 0u);
    EXPECT_FALSE(storage.get_oldest_unsent());

    storage.insert(make_event(4, "4"));
    // Three records were inserted before the clear but only two taken, so the next key is 2.
    // Because the counter does not restart, a key kept from before the clear does not name a new
    // record.
    EXPECT_EQ(storage.take_for_processing()->key, 2u);
}

// Lets a test start the key counter anywhere, as if many records had passed.
class storage_with_key_counter : public event_storage_impl
{
public:
    using event_storage_impl::event_storage_impl;
    using event_storage_impl::set_next_key;
};

TEST_F(event_storage_test, key_counter_wraps_and_never_hands_out_a_key_in_processing)
{
    constexpr id last = std::numeric_limits<id>::max();
    storage_with_key_counter storage(10, m_logger);
    // The next record taken gets the largest key and the one after it 0, so the wrap happens
    // within two steps.
    storage.set_next_key(last);
    for (int i = 0; i < 4; ++i) {
        storage.insert(make_event(i, "r" + std::to_string(i)));
    }

    auto r0 = storage.take_for_processing();
    auto r1 = storage.take_for_processing();
    ASSERT_TRUE(r0 && r1);
    EXPECT_EQ(r0->key, last);
    EXPECT_EQ(r1->key, 0u);

    // A whole turn of the counter later r0 and r1 are still in processing:
    // their keys are skipped, and the references stay theirs.
    storage.set_next_key(last);
    auto r2 = storage.take_for_processing();
    ASSERT_TRUE(r2);
    // The counter stands at the largest key again; that one belongs to r0 and 0 to r1, so the
    // first free key is 1.
    EXPECT_EQ(r2->key, 1u);
    EXPECT_EQ(r2->ev.value, "r2");
    EXPECT_EQ(r0->ev.value, "r0");
    EXPECT_EQ(r1->ev.value, "r1");
    EXPECT_EQ(storage.get_processing_size(), 3u);
    EXPECT_EQ(storage.get_size(), 4u);

    // Each key still names its own record.
    EXPECT_EQ(storage.erase(last), 1u);
    EXPECT_TRUE(storage.return_to_unsent(1u));
    // r2 has time 2 and r3 time 3, so the returned r2 is at the front again.
    EXPECT_EQ(storage.get_oldest_unsent()->value, "r2");
    EXPECT_EQ(storage.erase(0u), 1u);
    EXPECT_EQ(storage.get_processing_size(), 0u);

    // The counter goes on after the key it handed out.
    EXPECT_EQ(storage.take_for_processing()->key, 2u);
}

}  // namespace
