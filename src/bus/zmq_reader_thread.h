#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/utility/string_view.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/zmq/message_stream.h"
#include "records/record_draft.h"

namespace orvix {

// The bus, received on a thread of its own, and handed to the main loop in the
// order in which its messages arrived, whatever their channel: a "notify"
// message is applied to the site context before the positions that follow it
// are finished. A channel may have its messages read on the bus thread first
// (a data provider's read_message), which takes receiving, reading and
// checking off the main loop; the messages of other channels reach the main
// loop as copies of their text.
//
// The hand-over is bounded: while the main loop is a full queue behind, the bus
// thread waits, and what follows waits in the socket's own receive queue (past
// whose limit it is dropped, as it would be without this thread). A callback
// that throws on the main loop reaches the loop (which logs it) as it would
// from the socket; the messages after it are still delivered. So is an
// exception of a read on the bus thread, when its message's turn comes.
class zmq_reader_thread : public libs::core::message_stream
{
public:
    using ptr = std::unique_ptr<zmq_reader_thread>;
    // Bus thread: reads one message into the draft; false drops the message.
    using read_callback = std::function<bool(boost::string_view, record_draft&)>;
    // Main loop: a draft that the read took.
    using draft_callback = std::function<void(record_draft&)>;

    // Messages handed over and not yet taken by the main loop, at most.
    static constexpr std::size_t default_queue_limit = 4096;

    // Connects to the bus address (an address that ZeroMQ rejects throws) and
    // starts the bus thread. The main loop must outlive the reader.
    zmq_reader_thread(libs::core::core& _core, libs::core::events_loop& _main_events_loop,
                      const std::string& _address, std::size_t _queue_limit = default_queue_limit);
    // Main loop: stops the bus thread; messages not yet delivered are dropped.
    ~zmq_reader_thread() override;

    // Main loop: the callback gets a copy of each message of the channel, on
    // the main loop. The channel is subscribed on the socket when this
    // returns; a failure to subscribe it throws, as does an empty callback.
    subscription::ptr subscribe(boost::string_view _channel, callback _callback) override;
    // Main loop: each message of the channel is read by _read on the bus
    // thread, and the draft of a message it took is handed to _deliver on the
    // main loop. A read may still be running when the token goes: what it
    // uses must outlive the reader.
    subscription::ptr subscribe(boost::string_view _channel, read_callback _read, draft_callback _deliver);

private:
    struct channel;
    struct item;
    struct shared_state;
    class subscription_impl;

    subscription::ptr add_channel(boost::string_view _channel, std::shared_ptr<channel> _entry);
    // Runs the task on the bus thread and waits for it; its exception is
    // thrown here.
    void run_on_bus_thread(std::function<void()> _task);
    static void on_bus_message(const std::shared_ptr<shared_state>& _state, channel& _channel,
                               boost::string_view _message);
    static void run_bus_tasks(shared_state& _state, std::unique_lock<std::mutex>& _lock);
    // Main loop: delivers the next messages of the batch (taking the handed-over
    // ones when it is done), at most a turn's worth.
    static void drain(const std::shared_ptr<shared_state>& _state);
    static void post_drain_task(const std::shared_ptr<shared_state>& _state);
    // Main loop: a drain for what is left of the batch, if anything is.
    static void post_rest_of_batch(const std::shared_ptr<shared_state>& _state);

    std::shared_ptr<shared_state> m_state;
    libs::core::events_loop::ptr m_bus_events_loop;
    libs::core::message_stream::ptr m_stream;
    // Bus thread only (and the destructor's, once the thread has ended).
    std::vector<libs::core::message_stream::subscription::ptr> m_bus_subscriptions;
    std::thread m_thread;
};

}  // namespace orvix
