#include "bus/zmq_reader_thread.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <utility>

#include "core/exception.h"
#include "core/source_location.h"

namespace orvix {

namespace {

// Messages delivered in one turn of the main loop, at most: the rest wait
// behind the handlers queued meanwhile (the delivery reports among them, which
// free the storage that these messages fill), as they did in the socket.
constexpr std::size_t deliveries_per_turn = 64;

}  // namespace

struct zmq_reader_thread::channel
{
    std::atomic<bool> m_active{true};
    // Either the plain callback, or the read and the deliver callbacks.
    callback m_plain;
    read_callback m_read;
    draft_callback m_deliver;
};

// One message on its way to the main loop. Items are kept and reused, so that
// their texts keep their memory.
struct zmq_reader_thread::item
{
    channel* m_channel = nullptr;
    // A plain channel's message.
    std::string m_message;
    // What a read channel's read made of its message, or what it threw.
    record_draft m_draft;
    std::exception_ptr m_error;
};

// What the bus thread, the main loop's posted drains and the reader share; it
// outlives all of them.
struct zmq_reader_thread::shared_state
{
    shared_state(libs::core::events_loop& _main_events_loop, std::size_t _queue_limit)
        : m_main_events_loop(_main_events_loop)
        , m_queue_limit(_queue_limit)
    {
    }

    libs::core::events_loop& m_main_events_loop;
    const std::size_t m_queue_limit;

    std::mutex m_mutex;
    // Wakes the bus thread: room in the queue, a task, or the end.
    std::condition_variable m_wake_bus;
    // Under m_mutex: the items handed over (the first m_pending_count of
    // m_pending), whether a drain is posted for them, the tasks for the bus
    // thread, and the end.
    std::vector<item> m_pending;
    std::size_t m_pending_count = 0;
    bool m_drain_posted = false;
    std::vector<std::function<void()>> m_tasks;
    bool m_stopping = false;

    // Bus thread only: the item being read.
    item m_scratch;

    // Main loop only: the reader lives; the batch taken from m_pending and the
    // next of its items to deliver; every channel subscribed (items point at
    // them).
    bool m_alive = true;
    std::vector<item> m_batch;
    std::size_t m_batch_count = 0;
    std::size_t m_next = 0;
    std::vector<std::shared_ptr<channel>> m_channels;
};

class zmq_reader_thread::subscription_impl : public libs::core::message_stream::subscription
{
public:
    explicit subscription_impl(std::shared_ptr<channel> _channel)
        : m_channel(std::move(_channel))
    {
    }
    ~subscription_impl() override { m_channel->m_active = false; }

private:
    std::shared_ptr<channel> m_channel;
};

zmq_reader_thread::zmq_reader_thread(libs::core::core& _core, libs::core::events_loop& _main_events_loop,
                                     const std::string& _address, std::size_t _queue_limit)
    : m_state(std::make_shared<shared_state>(_main_events_loop, _queue_limit))
    , m_bus_events_loop(_core.create_events_loop("zmq_reader"))
    , m_stream(m_bus_events_loop->create_zmq_message_stream(_address))
{
    m_thread = std::thread([loop = m_bus_events_loop.get()]() {
        const auto work = loop->create_work();
        loop->run_catch_exceptions(CORE_LOCATION);
    });
}

zmq_reader_thread::~zmq_reader_thread()
{
    m_state->m_alive = false;
    {
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        m_state->m_stopping = true;
    }
    m_state->m_wake_bus.notify_all();
    m_bus_events_loop->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // The thread has ended: what was its own goes here.
    m_bus_subscriptions.clear();
    m_stream.reset();
}

libs::core::message_stream::subscription::ptr zmq_reader_thread::subscribe(boost::string_view _channel,
                                                                           callback _callback)
{
    CORE_CHECK(_callback);
    auto entry = std::make_shared<channel>();
    entry->m_plain = std::move(_callback);
    return add_channel(_channel, std::move(entry));
}

libs::core::message_stream::subscription::ptr zmq_reader_thread::subscribe(boost::string_view _channel,
                                                                           read_callback _read,
                                                                           draft_callback _deliver)
{
    CORE_CHECK(_read && _deliver);
    auto entry = std::make_shared<channel>();
    entry->m_read = std::move(_read);
    entry->m_deliver = std::move(_deliver);
    return add_channel(_channel, std::move(entry));
}

libs::core::message_stream::subscription::ptr zmq_reader_thread::add_channel(boost::string_view _channel,
                                                                             std::shared_ptr<channel> _entry)
{
    m_state->m_channels.push_back(_entry);
    const std::string name = _channel.to_string();
    channel* const target = _entry.get();
    run_on_bus_thread([this, &name, target]() {
        m_bus_subscriptions.push_back(
            m_stream->subscribe(name, [state = m_state, target](boost::string_view _message) {
                on_bus_message(state, *target, _message);
            }));
    });
    return std::make_unique<subscription_impl>(std::move(_entry));
}

void zmq_reader_thread::run_on_bus_thread(std::function<void()> _task)
{
    std::promise<void> done;
    auto result = done.get_future();
    {
        std::lock_guard<std::mutex> lock(m_state->m_mutex);
        m_state->m_tasks.push_back([&_task, &done]() {
            try {
                _task();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    // An idle bus thread runs it from its loop; one that waits for room in
    // the queue (which only this thread empties) runs it while it waits.
    m_state->m_wake_bus.notify_all();
    m_bus_events_loop->post([state = m_state]() {
        std::unique_lock<std::mutex> lock(state->m_mutex);
        run_bus_tasks(*state, lock);
    });
    result.get();
}

void zmq_reader_thread::run_bus_tasks(shared_state& _state, std::unique_lock<std::mutex>& _lock)
{
    while (!_state.m_tasks.empty()) {
        auto tasks = std::move(_state.m_tasks);
        _state.m_tasks.clear();
        _lock.unlock();
        for (auto& task : tasks) {
            task();
        }
        _lock.lock();
    }
}

void zmq_reader_thread::on_bus_message(const std::shared_ptr<shared_state>& _state, channel& _channel,
                                       boost::string_view _message)
{
    if (!_channel.m_active) {
        return;
    }
    shared_state& state = *_state;
    item& scratch = state.m_scratch;
    scratch.m_channel = &_channel;
    scratch.m_error = nullptr;
    if (_channel.m_read) {
        try {
            if (!_channel.m_read(_message, scratch.m_draft)) {
                return;
            }
        } catch (...) {
            // Thrown on the main loop in the message's turn, where a failure
            // to build a record has always been reported.
            scratch.m_error = std::current_exception();
        }
    } else {
        scratch.m_message.assign(_message.data(), _message.size());
    }

    bool post_drain = false;
    {
        std::unique_lock<std::mutex> lock(state.m_mutex);
        for (;;) {
            run_bus_tasks(state, lock);
            if (state.m_stopping) {
                return;
            }
            if (state.m_pending_count < state.m_queue_limit) {
                break;
            }
            state.m_wake_bus.wait(lock);
        }
        if (state.m_pending_count == state.m_pending.size()) {
            state.m_pending.emplace_back();
        }
        std::swap(state.m_pending[state.m_pending_count++], scratch);
        if (!state.m_drain_posted) {
            state.m_drain_posted = true;
            post_drain = true;
        }
    }
    if (post_drain) {
        post_drain_task(_state);
    }
}

void zmq_reader_thread::post_drain_task(const std::shared_ptr<shared_state>& _state)
{
    _state->m_main_events_loop.post([_state]() { drain(_state); });
}

void zmq_reader_thread::post_rest_of_batch(const std::shared_ptr<shared_state>& _state)
{
    if (_state->m_alive && _state->m_next < _state->m_batch_count) {
        post_drain_task(_state);
    }
}

void zmq_reader_thread::drain(const std::shared_ptr<shared_state>& _state)
{
    shared_state& state = *_state;
    if (!state.m_alive) {
        return;
    }
    if (state.m_next == state.m_batch_count) {
        {
            std::lock_guard<std::mutex> lock(state.m_mutex);
            std::swap(state.m_pending, state.m_batch);
            state.m_batch_count = state.m_pending_count;
            state.m_pending_count = 0;
            state.m_drain_posted = false;
        }
        state.m_wake_bus.notify_all();
        state.m_next = 0;
    }
    const std::size_t end = std::min(state.m_batch_count, state.m_next + deliveries_per_turn);
    try {
        // A callback may destroy the reader.
        while (state.m_alive && state.m_next < end) {
            item& current = state.m_batch[state.m_next++];
            channel& target = *current.m_channel;
            if (!target.m_active) {
                continue;
            }
            if (current.m_error) {
                std::rethrow_exception(std::exchange(current.m_error, nullptr));
            }
            if (target.m_read) {
                target.m_deliver(current.m_draft);
            } else {
                target.m_plain(current.m_message);
            }
        }
    } catch (...) {
        // The loop logs it; the rest of the batch follows on a later turn.
        post_rest_of_batch(_state);
        throw;
    }
    post_rest_of_batch(_state);
}

}  // namespace orvix
