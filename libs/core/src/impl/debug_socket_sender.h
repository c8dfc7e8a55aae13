#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "core/batch_handoff.h"
#include "core/logger.h"

namespace orvix {
namespace libs {
namespace core {

// The debug socket and the thread that sends on it. A send wakes the
// messaging library's I/O thread, which costs the writer more than the whole
// record did; so the writer only hands the text over and the sender thread,
// the only user of the socket once it is connected, sends it.
struct logger::debug_socket
{
    static constexpr int linger_ms = 5000;
    // How long the sender thread waits for room in the socket's queue.
    static constexpr int send_wait_ms = 100;

    // How far the sender thread may fall behind before records are dropped: a
    // bound on records and on their bytes, well above the socket's own queue. A
    // burst of a thousand delivery reports writes several thousand records at
    // once, while the sender may wait for a core on a busy machine.
    static constexpr std::size_t max_queued_records = 65536;
    static constexpr std::size_t max_queued_bytes = 32 * 1024 * 1024;
    static constexpr std::chrono::milliseconds sender_gather_time{1};
    // The queue's memory kept for reuse once sent: enough for the records of a few
    // busy milliseconds (the sender gathers for one, and may be behind by more).
    static constexpr std::size_t max_spare_queue_bytes = 4 * 1024 * 1024;

    zmq::context_t m_zmq_context;
    std::mutex m_socket_mutex;
    zmq::socket_t m_debug_socket{m_zmq_context, zmq::socket_type::push};

    // Set once the socket is connected: before that the socket has no peer and
    // drops every record, so there is nothing to hand over.
    std::atomic<bool> m_connected{false};

    // Guards m_queue, m_queued and m_queued_bytes.
    batch_handoff m_handoff{sender_gather_time};
    // The records handed over and not taken by the sender yet, in order, one
    // after the other in one buffer: each is its length, then its text. One
    // buffer rather than a text each, so that a record is written into
    // memory next to the one before it; the sender hands its buffer back for
    // the next records, so that handing over rarely allocates.
    std::string m_queue;
    std::size_t m_queued = 0;
    std::size_t m_queued_bytes = 0;
    // Used by the sender thread only.
    bool m_collector_stalled = false;
    std::thread m_sender;

    // Hands one record over; drops it when the sender is that far behind, as a
    // full socket drops it.
    void hand_over(const socket_message& _message);

    void start_sender();

    // Sends what is queued until stopped; what is queued at the stop is sent too.
    void send_records();

    void send(const std::string& _batch);

    // Sends what is still queued, then ends the sender thread.
    void stop_sender();
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
