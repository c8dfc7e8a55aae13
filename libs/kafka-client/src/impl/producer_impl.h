#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "kafka_client/producer.h"

namespace orvix {
namespace kafka_client {

// The producer over one librdkafka handle. Delivery reports are served by
// m_poll_thread until close() stops it, then by the closing thread.
class producer_impl final : public producer
{
public:
    explicit producer_impl(const properties& _properties);
    ~producer_impl() override;

    void send(const record& _record, delivery_callback _callback) override;
    void close() override;
    std::size_t outstanding() const override;
    std::chrono::milliseconds delivery_timeout() const override;
    void prepare(const std::string& _topic) override;

private:
    enum class state
    {
        open,
        closing,
        closed
    };

    struct handle_deleter
    {
        void operator()(rd_kafka_t* _handle) const { rd_kafka_destroy(_handle); }
    };

    struct topic_deleter
    {
        void operator()(rd_kafka_topic_t* _topic) const { rd_kafka_topic_destroy(_topic); }
    };
    using topic_handle = std::unique_ptr<rd_kafka_topic_t, topic_deleter>;

    // librdkafka's delivery report callback: hands the report to the record's
    // delivery_callback, which travels as the message's opaque.
    static void on_delivery(rd_kafka_t* _handle, const rd_kafka_message_t* _message, void* _opaque);

    void poll_loop();
    // Gives the holders of the reports served since the last call back to the
    // sends, within bounds (the serving thread only).
    void recycle_served_callbacks();
    // Runs on the polling thread: the metadata requests that prepare() asked for.
    void fetch_prepared_topics();
    void wake_poll_thread();
    void end_send() noexcept;
    // The handle of the named topic, made on its first record and kept: a
    // record sent by name makes librdkafka look the topic up (under its
    // handle's lock) every time. A name librdkafka refuses throws its error.
    // Called under m_mutex.
    rd_kafka_topic_t* find_topic(const std::string& _name);

    std::unique_ptr<rd_kafka_t, handle_deleter> m_handle;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Changed under m_mutex; a send that ends reads it without the lock.
    std::atomic<state> m_state{state::open};
    // Sends between their check of m_state and their return: close() waits for
    // them before it stops the polling thread, so none is left waiting for room
    // that only that thread would make.
    // Counted without the lock, so that a send takes it once; a send that
    // ends the count while the producer is closing wakes close() under the lock.
    std::atomic<std::size_t> m_sends_in_progress{0};
    std::atomic<bool> m_polling{true};
    // Records accepted whose report has not yet been served.
    std::atomic<std::size_t> m_outstanding{0};
    std::chrono::milliseconds m_delivery_timeout{0};
    // Topics that prepare() named and the polling thread has not asked for yet
    // (guarded by m_mutex).
    std::vector<std::string> m_topics_to_prepare;
    // Holders of delivery callbacks, reused: a holder made by the sending
    // thread and freed by the polling thread costs both threads the
    // allocator's shared lock, once per record. The spares are guarded by
    // m_mutex; the served ones belong to the thread that serves reports.
    std::vector<std::unique_ptr<delivery_callback>> m_spare_callbacks;
    std::vector<std::unique_ptr<delivery_callback>> m_served_callbacks;
    // Destroyed before m_handle (guarded by m_mutex; a handle is never
    // destroyed while the producer lives, so a send may use it unlocked).
    std::vector<std::pair<std::string, topic_handle>> m_topics;
    std::thread m_poll_thread;
};

}  // namespace kafka_client
}  // namespace orvix
