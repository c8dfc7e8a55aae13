/*
 * Lets a test run an operation mode through hours of waiting in seconds, and decide itself when
 * each delivery, drop, failed write or failed read happens. Timers and table answers arrive
 * through the real events loop, so they come only while run_until() or run_for() runs it on the
 * calling thread. Kafka reports are different: the test's call raises the signal directly, and the
 * mode's slots have run before it returns. The pipeline object wires these parts to the real
 * storages and data manager, and collects what they log.
 */
#include "support/modes_harness.h"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

#include "core/exception.h"
#include "core/source_location.h"

namespace modes_test {

timestamp at(const std::string& _text)
{
    return timestamp(boost::string_view(_text));
}

namespace {

// Forwards to the real timer and tells the record when it is gone.
class recorded_timer : public core::timer
{
public:
    // The record is shared with scaled_timers, which keeps it in its list after this timer is
    // gone. It holds a plain pointer to the real timer, so it may be followed only while this
    // wrapper lives.
    recorded_timer(core::timer::ptr _timer, std::shared_ptr<scaled_timers::created_timer> _record)
        : m_timer(std::move(_timer))
        , m_record(std::move(_record))
    {
        m_record->timer = m_timer.get();
    }
    // Runs before m_timer is destroyed, so the record never points at a dead timer and waiting()
    // can tell that this one is gone.
    ~recorded_timer() override { m_record->timer = nullptr; }

    bool is_waiting() const override { return m_timer->is_waiting(); }
    void reset(time_point _time_point) override { m_timer->reset(_time_point); }
    void stop() override { m_timer->stop(); }

private:
    core::timer::ptr m_timer;
    std::shared_ptr<scaled_timers::created_timer> m_record;
};

}  // namespace

scaled_timers::scaled_timers(core::timers_manager& _timers, int _divisor)
    : m_timers(_timers)
    , m_divisor(_divisor)
{
}

core::timer::time_point scaled_timers::current_time_point() const
{
    return m_timers.current_time_point();
}

// Sets both the instant and the real time at which it held; current_timestamp() adds the scaled
// time passed since then.
void scaled_timers::start_clock(timestamp _now)
{
    m_now = _now;
    m_clock_started = std::chrono::steady_clock::now();
}

// Three cases: the real clock until a test sets an instant, that fixed instant after set_now(),
// and a running clock after start_clock(). With a divisor of 20, 50 ms of real time move the
// running clock on by one second, in step with the shortened timers. The factor is applied before
// rounding to milliseconds, so half a real millisecond still counts as 10 ms.
timestamp scaled_timers::current_timestamp() const
{
    if (!m_now) {
        return m_timers.current_timestamp();
    }
    if (!m_clock_started) {
        return *m_now;
    }
    const auto elapsed = (std::chrono::steady_clock::now() - *m_clock_started) * m_divisor;
    return *m_now + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
}

// The record keeps the duration as asked for, while the real timer gets the divided one: with a
// divisor of 20, a wait of 5 seconds takes 250 ms but is still listed as 5.
core::timer::ptr scaled_timers::create_timer(std::chrono::nanoseconds _duration, const std::string& _name,
                                             core::timer::callback _callback, core::source_location _loc)
{
    auto record = std::make_shared<created_timer>();
    record->name = _name;
    record->duration = _duration;
    m_created.push_back(record);
    return std::make_unique<recorded_timer>(
        m_timers.create_timer(_duration / m_divisor, _name, std::move(_callback), _loc), record);
}

// A time point is absolute on the real steady clock, so it is passed on undivided. No record is
// made, and waiting() does not list such a timer.
core::timer::ptr scaled_timers::create_timer(core::timer::time_point _time_point, const std::string& _name,
                                             core::timer::callback _callback, core::source_location _loc)
{
    return m_timers.create_timer(_time_point, _name, std::move(_callback), _loc);
}

core::periodic_timer::ptr scaled_timers::create_periodic_timer(std::chrono::nanoseconds _period,
                                                               const std::string& _name,
                                                               core::timer::callback _callback,
                                                               core::source_location _loc)
{
    return m_timers.create_periodic_timer(_period / m_divisor, _name, std::move(_callback), _loc);
}

core::periodic_timer::ptr scaled_timers::create_periodic_timer(std::chrono::nanoseconds _period,
                                                               core::periodic_timer::execute_now _tag,
                                                               const std::string& _name,
                                                               core::timer::callback _callback,
                                                               core::source_location _loc)
{
    return m_timers.create_periodic_timer(_period / m_divisor, _tag, _name, std::move(_callback), _loc);
}

// Goes through the records in order of creation. Those of destroyed timers stay in the list with a
// null pointer and are skipped. Seconds are cut, not rounded: a wait of 1500 ms ends in "/1".
std::vector<std::string> scaled_timers::waiting() const
{
    std::vector<std::string> result;
    for (const auto& record : m_created) {
        if (record->timer && record->timer->is_waiting()) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(record->duration).count();
            result.push_back(record->name + "/" + std::to_string(seconds));
        }
    }
    return result;
}

test_kafka_provider::connection test_kafka_provider::do_on_confirm(confirm_signal::slot_type _slot)
{
    return m_confirm_signal.connect(_slot, boost::signals2::at_back);
}

test_kafka_provider::connection test_kafka_provider::do_on_error(confirm_signal::slot_type _slot)
{
    return m_error_signal.connect(_slot, boost::signals2::at_back);
}

test_kafka_provider::connection test_kafka_provider::do_on_drop(confirm_signal::slot_type _slot)
{
    return m_drop_signal.connect(_slot, boost::signals2::at_back);
}

// Values to drop are looked at first, so such a record does not use up a refusal set by
// refuse_next(). It is answered as sent, but appears neither in sent() nor among the outstanding
// ones. Besides the address of the event, a copy of its text is kept, to compare the two at the
// report.
test_kafka_provider::send_result test_kafka_provider::send(orvix::event_in_processing _event)
{
    if (std::find(m_dropped_values.begin(), m_dropped_values.end(), _event.ev.value) != m_dropped_values.end()) {
        m_to_drop.push_back(outstanding_record{_event.key, &_event.ev, _event.ev.value});
        return send_result::sent;
    }
    if (m_refusals > 0) {
        --m_refusals;
        ++m_refused;
        return send_result::refused;
    }
    m_outstanding.push_back(outstanding_record{_event.key, &_event.ev, _event.ev.value});
    m_sent.push_back(_event.ev.value);
    return send_result::sent;
}

// An index past the end means there is nothing to report; the callers rely on this for an empty
// list and for a text that was not found.
bool test_kafka_provider::report(std::size_t _index, bool _confirmed)
{
    if (_index >= m_outstanding.size()) {
        return false;
    }
    // Copied and erased before any signal is raised: a slot may send the next record at once,
    // which changes m_outstanding and would invalidate a reference into it.
    const outstanding_record record = m_outstanding[_index];
    m_outstanding.erase(m_outstanding.begin() + static_cast<std::ptrdiff_t>(_index));
    // Read through the reference that the storage handed out at the take: it
    // must still be the record's own text.
    EXPECT_EQ(record.record->value, record.value) << "the text of a record in processing has changed";
    if (_confirmed) {
        m_delivered.push_back(record.value);
    }
    const orvix::event_in_processing event{record.key, *record.record};
    if (_confirmed) {
        m_confirm_signal(event);
    } else {
        m_error_signal(event);
    }
    return true;
}

bool test_kafka_provider::report_drops()
{
    if (m_to_drop.empty()) {
        return false;
    }
    // Swapped out because a slot may send another record to be dropped while this loop runs. That
    // one lands in the emptied m_to_drop and waits for the next call.
    std::vector<outstanding_record> dropping;
    dropping.swap(m_to_drop);
    for (const auto& record : dropping) {
        EXPECT_EQ(record.record->value, record.value) << "the text of a record in processing has changed";
        m_dropped.push_back(record.value);
        m_drop_signal(orvix::event_in_processing{record.key, *record.record});
    }
    return true;
}

bool test_kafka_provider::confirm_next()
{
    return report(0, true);
}

bool test_kafka_provider::fail_next()
{
    return report(0, false);
}

bool test_kafka_provider::confirm(const std::string& _value)
{
    const auto it = std::find_if(m_outstanding.begin(), m_outstanding.end(),
                                 [&](const outstanding_record& _record) { return _record.value == _value; });
    // When no record has this text, the iterator is at the end, the index equals the size and
    // report() returns false. Of several with the same text, the oldest is taken.
    return report(static_cast<std::size_t>(it - m_outstanding.begin()), true);
}

bool test_kafka_provider::fail(const std::string& _value)
{
    const auto it = std::find_if(m_outstanding.begin(), m_outstanding.end(),
                                 [&](const outstanding_record& _record) { return _record.value == _value; });
    return report(static_cast<std::size_t>(it - m_outstanding.begin()), false);
}

void test_kafka_provider::confirm_all()
{
    // Ends only when a confirm leaves nothing outstanding, so slots that answer each confirm with
    // another send keep it going.
    while (confirm_next()) {
    }
}

// The timestamp is cached and listed before the failure is thrown. After a failed write
// get_last_timestamp() thus returns the new value while is_saved() is false.
void test_persistent_storage::set_last_timestamp(timestamp _timestamp)
{
    m_last = _timestamp;
    m_writes.push_back(_timestamp);
    m_saved = !m_failing;
    if (m_failing) {
        throw core::exception("Redis is away", CORE_LOCATION);
    }
}

bool test_persistent_storage::save_at_stop(timestamp _timestamp)
{
    try {
        set_last_timestamp(_timestamp);
        return true;
    } catch (const core::exception&) {
        return false;
    }
}

table_reader::table_reader(core::events_loop& _loop, std::size_t _limit)
    : m_loop(_loop)
    , m_limit(_limit)
{
}

table_reader::~table_reader()
{
    *m_alive = false;
}

// One request at a time: a second one is turned away until the first has been answered. The answer
// is posted, so the caller has returned before any result slot runs.
bool table_reader::start_reading(request_details _request)
{
    if (m_reading) {
        return false;
    }
    m_reading = true;
    m_requests.push_back(_request);
    if (m_clock) {
        m_request_times.push_back(m_clock());
    }
    // The handler may still be queued when the reader is destroyed. It holds only a weak pointer
    // to the flag, and so finds out without touching the reader.
    std::weak_ptr<bool> alive = m_alive;
    m_loop.post([this, alive, _request]() {
        const auto flag = alive.lock();
        if (flag && *flag) {
            answer(_request);
        }
    });
    return true;
}

void table_reader::answer(request_details _request)
{
    // Cleared before the signals, so that a slot can start the next read from within its call.
    m_reading = false;
    if (m_failures > 0) {
        --m_failures;
        m_fail_signal();
        return;
    }
    std::vector<orvix::event> rows;
    for (const auto& row : m_rows) {
        const bool after_start = _request.from_is_inclusive ? row.timestamp >= _request.from : row.timestamp > _request.from;
        if (after_start && row.timestamp < _request.to) {
            rows.push_back(row);
        }
    }
    // Stable, so rows of equal timestamp keep the order in which they were added.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const orvix::event& _a, const orvix::event& _b) { return _a.timestamp < _b.timestamp; });
    boost::optional<request_details> next;
    // A full page may have cut through rows of one timestamp, so that whole last group is left to
    // the next page, which starts just after the last row kept. With a limit of 4 and rows at 1,
    // 2, 3, 3, 3, this page gives 1, 2 and the next one, from 2 exclusive, gives all three at 3.
    // Exactly 4 rows also lead to a next page.
    if (rows.size() >= m_limit) {
        rows.resize(m_limit);
        const auto last = rows.back().timestamp;
        while (!rows.empty() && rows.back().timestamp == last) {
            rows.pop_back();
        }
        // If the whole page has one timestamp, nothing is left to return and no next request can
        // be formed, so the rows would silently be lost to the test.
        EXPECT_FALSE(rows.empty()) << "a page of one timestamp: make the test table less dense";
        if (!rows.empty()) {
            next = request_details{rows.back().timestamp, _request.to, false};
        }
    }
    m_result_signal(std::move(rows), next);
}

table_reader::connection table_reader::do_on_request_result(request_result_signal::slot_type _slot)
{
    return m_result_signal.connect(_slot, boost::signals2::at_back);
}

table_reader::connection table_reader::do_on_request_fail(request_fail_signal::slot_type _slot)
{
    return m_fail_signal.connect(_slot, boost::signals2::at_back);
}

pipeline::pipeline(std::size_t _live_capacity, std::size_t _page, boost::optional<timestamp> _stored,
                   std::chrono::milliseconds _max_record_delay)
    : m_core(core::core::create(m_logger))
    , m_loop(m_core->create_events_loop("main loop"))
    , m_timers(m_loop->get_timers(), timer_divisor)
    , m_live(_live_capacity, m_logger)
    , m_db_storage(_page * 3, m_logger)
    , m_reader(*m_loop, _page)
    , m_manager(m_reader, m_db_storage, m_timers, m_logger, _max_record_delay)
    , m_persistent(_stored)
    , m_max_record_delay(_max_record_delay)
{
    m_logger.connect(m_collector.endpoint());
    // Takes away what has been logged during the set-up, so that a test's first call returns only
    // its own records.
    log_lines();
}

orvix::operation_mode::dispatcher_environment pipeline::environment()
{
    return orvix::operation_mode::dispatcher_environment{m_persistent, m_live,   m_kafka,           m_manager,
                                                         m_timers,     m_logger, m_max_record_delay};
}

std::string pipeline::value_of(const std::string& _time, const std::string& _tag)
{
    return _tag + "@" + _time;
}

bool pipeline::insert(const std::string& _time, const std::string& _tag)
{
    return m_live.insert(orvix::event{at(_time), value_of(_time, _tag)});
}

void pipeline::add_row(const std::string& _time, const std::string& _tag)
{
    m_reader.add(orvix::event{at(_time), value_of(_time, _tag)});
}

bool pipeline::run_until(const std::function<bool()>& _done, std::chrono::milliseconds _timeout)
{
    auto& io_context = m_loop->get_io_context();
    // A stopped context runs no handlers until it is restarted, and an earlier run may have left
    // it stopped.
    if (io_context.stopped()) {
        io_context.restart();
    }
    const auto work = m_loop->create_work();
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    while (!_done() && std::chrono::steady_clock::now() < deadline) {
        // Waits in short slices, so that the condition and the deadline are looked at even when no
        // handler is due.
        io_context.run_one_for(std::chrono::milliseconds(10));
    }
    // Asked once more, since the last handler may have met the condition just as the time ran out.
    return _done();
}

void pipeline::run_for(std::chrono::milliseconds _duration)
{
    auto& io_context = m_loop->get_io_context();
    if (io_context.stopped()) {
        io_context.restart();
    }
    // Without this, the run would end as soon as the loop had nothing left to do, and the wait
    // would be too short.
    const auto work = m_loop->create_work();
    io_context.run_for(_duration);
}

void pipeline::wait_seconds(double _seconds)
{
    // With the divisor of 20, one second becomes 50 ms of real time; fractions of a millisecond
    // are cut.
    run_for(std::chrono::milliseconds(static_cast<std::int64_t>(_seconds * 1000 / timer_divisor)));
}

void pipeline::finish_writes()
{
    EXPECT_TRUE(run_until([this] {
        const auto waiting = m_timers.waiting();
        return std::none_of(waiting.begin(), waiting.end(), [](const std::string& _timer) {
            // Finds the timers by a part of their name, so this text must match the name that the
            // modes give them; otherwise the wait ends at once.
            return _timer.find("last delivered timestamp") != std::string::npos;
        });
    }));
}

std::vector<std::string> pipeline::log_lines()
{
    // The number makes each marker distinct, so that reading stops at the record just logged and
    // not at an earlier marker.
    const std::string marker = "end of records " + std::to_string(++m_markers);
    m_logger.info(marker);
    std::vector<std::string> lines;
    for (auto& line : m_collector.receive_until(marker)) {
        static const std::string prefix = "&kelvane:main ";
        if (line.compare(0, prefix.size(), prefix) == 0) {
            line.erase(0, prefix.size());
        }
        lines.push_back(line);
    }
    return lines;
}

std::size_t pipeline::count_ending(const std::vector<std::string>& _lines, const std::string& _text)
{
    return static_cast<std::size_t>(std::count_if(_lines.begin(), _lines.end(), [&](const std::string& _line) {
        // The length is compared first: for a line shorter than the text the subtraction would
        // wrap around and compare() would throw.
        return _line.size() >= _text.size() && _line.compare(_line.size() - _text.size(), _text.size(), _text) == 0;
    }));
}

std::size_t pipeline::count_containing(const std::vector<std::string>& _lines, const std::string& _text)
{
    return static_cast<std::size_t>(std::count_if(_lines.begin(), _lines.end(), [&](const std::string& _line) {
        return _line.find(_text) != std::string::npos;
    }));
}

}  // namespace modes_test
