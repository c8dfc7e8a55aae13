#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/timers.h"
#include "core/timestamp.h"
#include "recovery/db_data_manager_impl.h"
#include "recovery/db_reader.h"
#include "delivery/event_storage_impl.h"
#include "delivery/kafka_provider.h"
#include "operation_modes/operation_mode.h"
#include "checkpoint/persistent_storage.h"
#include "support/log_collector.h"

// What the tests of the dispatcher and of the operation modes share: the main
// loop, its timers with shortened waits, stand-ins for Kafka, Redis and the
// database table, and the real event storages and database data manager.
namespace modes_test {

namespace core = orvix::libs::core;
using core::timestamp;

// "2024-05-01T10:00:00.000Z" and the like.
timestamp at(const std::string& _text);

// The timers of a real events loop, with every wait divided by a factor so
// that the modes' waits of 5, 10 and 1 seconds pass quickly while keeping
// their order. It records what each timer was created for, and it may stand
// still at a fixed wall-clock instant for the merge timestamps.
class scaled_timers : public core::timers_manager
{
public:
    struct created_timer
    {
        std::string name;
        std::chrono::nanoseconds duration;  // as asked for, before the scaling
        const core::timer* timer = nullptr;  // null once the timer is gone
    };

    scaled_timers(core::timers_manager& _timers, int _divisor);

    // current_timestamp() returns this instant from now on.
    void set_now(timestamp _now)
    {
        m_now = _now;
        m_clock_started = boost::none;
    }
    // current_timestamp() starts at this instant and runs from now on, as
    // fast as the timers are scaled.
    void start_clock(timestamp _now);

    core::timer::time_point current_time_point() const override;
    timestamp current_timestamp() const override;
    core::timer::ptr create_timer(std::chrono::nanoseconds _duration, const std::string& _name,
                                  core::timer::callback _callback, core::source_location _loc) override;
    core::timer::ptr create_timer(core::timer::time_point _time_point, const std::string& _name,
                                  core::timer::callback _callback, core::source_location _loc) override;
    core::periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                                                    core::timer::callback _callback, core::source_location _loc) override;
    core::periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period,
                                                    core::periodic_timer::execute_now _tag, const std::string& _name,
                                                    core::timer::callback _callback, core::source_location _loc) override;

    // Every timer created so far, in order.
    const std::vector<std::shared_ptr<created_timer>>& created() const { return m_created; }
    // The timers that exist and wait, as "name/seconds" (e.g. "initial wait/10").
    std::vector<std::string> waiting() const;

private:
    core::timers_manager& m_timers;
    int m_divisor;
    boost::optional<timestamp> m_now;
    // When the running clock stood at m_now; none while it stands still.
    boost::optional<std::chrono::steady_clock::time_point> m_clock_started;
    std::vector<std::shared_ptr<created_timer>> m_created;
};

// A Kafka provider whose deliveries the test reports, one by one or all at
// once. At each report it checks that the record's text is still where it was
// at the send (the storage keeps it until the report has been handled).
class test_kafka_provider : public orvix::kafka_provider
{
public:
    connection do_on_confirm(confirm_signal::slot_type _slot) override;
    connection do_on_error(confirm_signal::slot_type _slot) override;
    connection do_on_drop(confirm_signal::slot_type _slot) override;
    send_result send(orvix::event_in_processing _event) override;

    // The next _count sends are refused.
    void refuse_next(int _count) { m_refusals = _count; }
    // A record with this text is refused for good once it has been sent: its
    // drop is reported by report_drops().
    void drop_value(const std::string& _value) { m_dropped_values.push_back(_value); }
    // Reports the drops of the records sent so far that are refused for good;
    // false when there is none.
    bool report_drops();

    // Reports the delivery of the oldest outstanding record (or of the one
    // whose text is _value); false when there is none.
    bool confirm_next();
    bool fail_next();
    bool confirm(const std::string& _value);
    bool fail(const std::string& _value);
    // Confirms every outstanding record, also those sent meanwhile.
    void confirm_all();

    std::size_t outstanding() const { return m_outstanding.size(); }
    // Texts in the order of the accepted sends, and of the confirms.
    const std::vector<std::string>& sent() const { return m_sent; }
    const std::vector<std::string>& delivered() const { return m_delivered; }
    int refused() const { return m_refused; }
    // Texts of the reported drops.
    const std::vector<std::string>& dropped() const { return m_dropped; }

private:
    struct outstanding_record
    {
        orvix::id key;
        const orvix::event* record;
        std::string value;
    };

    bool report(std::size_t _index, bool _confirmed);

    confirm_signal m_confirm_signal;
    confirm_signal m_error_signal;
    confirm_signal m_drop_signal;
    std::vector<outstanding_record> m_outstanding;
    std::vector<outstanding_record> m_to_drop;
    std::vector<std::string> m_sent;
    std::vector<std::string> m_delivered;
    int m_refusals = 0;
    int m_refused = 0;
    std::vector<std::string> m_dropped_values;
    std::vector<std::string> m_dropped;
};

// The last delivered timestamp in memory; its writes can be made to fail
// (after caching, as the Redis storage does).
class test_persistent_storage : public orvix::persistent_storage
{
public:
    explicit test_persistent_storage(boost::optional<timestamp> _stored = boost::none)
        : m_last(_stored)
    {
    }

    boost::optional<timestamp> get_last_timestamp() const override { return m_last; }
    void set_last_timestamp(timestamp _timestamp) override;
    bool is_saved() const override { return m_saved; }
    // A write like set_last_timestamp()'s, counted in writes() too.
    bool save_at_stop(timestamp _timestamp) override;

    void set_failing(bool _failing) { m_failing = _failing; }
    const std::vector<timestamp>& writes() const { return m_writes; }

private:
    boost::optional<timestamp> m_last;
    std::vector<timestamp> m_writes;
    bool m_failing = false;
    bool m_saved = true;
};

// A database table in memory, read like the real readers read theirs: both
// bounds exclusive (the start inclusive when asked), in timestamp order, pages
// of the limit whose trailing records of the last timestamp are read again by
// the next page. Results come back later, through the loop.
class table_reader : public orvix::db_reader
{
public:
    table_reader(core::events_loop& _loop, std::size_t _limit);
    ~table_reader() override;

    void add(orvix::event _row) { m_rows.push_back(std::move(_row)); }
    // The next _count reads fail.
    void fail_next(int _count) { m_failures = _count; }

    bool start_reading(request_details _request) override;
    bool is_reading() const override { return m_reading; }
    std::size_t get_limit() const override { return m_limit; }
    connection do_on_request_result(request_result_signal::slot_type _slot) override;
    connection do_on_request_fail(request_fail_signal::slot_type _slot) override;

    const std::vector<request_details>& requests() const { return m_requests; }
    // Where the clock stood at each request, when the test gave a clock.
    void set_clock(std::function<timestamp()> _clock) { m_clock = std::move(_clock); }
    const std::vector<timestamp>& request_times() const { return m_request_times; }

private:
    void answer(request_details _request);

    core::events_loop& m_loop;
    std::size_t m_limit;
    std::vector<orvix::event> m_rows;
    bool m_reading = false;
    int m_failures = 0;
    std::vector<request_details> m_requests;
    std::function<timestamp()> m_clock;
    std::vector<timestamp> m_request_times;
    request_result_signal m_result_signal;
    request_fail_signal m_fail_signal;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// One pipeline's parts around the modes: the real live and database event
// storages and database data manager, over the stand-ins above, on a real
// loop that the test's thread runs.
class pipeline
{
public:
    static constexpr int timer_divisor = 20;

    // The database data manager waits _max_record_delay past the clock;
    // below zero by default, so that it never waits.
    explicit pipeline(std::size_t _live_capacity = 100, std::size_t _page = 4,
                      boost::optional<timestamp> _stored = boost::none,
                      std::chrono::milliseconds _max_record_delay = -std::chrono::hours(1));

    orvix::operation_mode::dispatcher_environment environment();

    // A live record as the bus data provider inserts it; its text is its
    // timestamp's text with the tag.
    bool insert(const std::string& _time, const std::string& _tag = "live");
    static std::string value_of(const std::string& _time, const std::string& _tag = "live");
    // A row of the database table.
    void add_row(const std::string& _time, const std::string& _tag = "db");

    // Runs the loop until the condition holds (checked after each handler) or
    // the generous time-out has passed.
    bool run_until(const std::function<bool()>& _done, std::chrono::milliseconds _timeout = std::chrono::seconds(30));
    void run_for(std::chrono::milliseconds _duration);
    // Lets the loop run for what the modes see as _seconds of waiting.
    void wait_seconds(double _seconds);
    // Runs the loop until no timer waits to write a move forward of the last
    // delivered timestamp.
    void finish_writes();

    // The log records since the last call, without date and module prefix,
    // with their indent ("    | ").
    std::vector<std::string> log_lines();
    // How many of those lines end with the text.
    static std::size_t count_ending(const std::vector<std::string>& _lines, const std::string& _text);
    // How many of them contain the text.
    static std::size_t count_containing(const std::vector<std::string>& _lines, const std::string& _text);

    kelvane_test::log_collector m_collector;
    core::logger m_logger{"kelvane", "main"};
    core::core::ptr m_core;
    core::events_loop::ptr m_loop;
    scaled_timers m_timers;
    orvix::event_storage_impl m_live;
    orvix::event_storage_impl m_db_storage;
    table_reader m_reader;
    orvix::db_data_manager_impl m_manager;
    test_kafka_provider m_kafka;
    test_persistent_storage m_persistent;
    // The allowed record delay that environment() gives the modes, at first
    // the data manager's. Below zero by default, so that the bound it sets
    // lies beyond the clock's tolerance and the tests of the other rules
    // never meet it.
    std::chrono::milliseconds m_max_record_delay;

private:
    int m_markers = 0;
};

}  // namespace modes_test
