#include "debug_socket_sender.h"

#include <cstring>

namespace orvix {
namespace libs {
namespace core {

void logger::debug_socket::hand_over(const socket_message& _message)
{
    std::size_t size = 0;
    for (const std::string* part : _message) {
        size += part->size();
    }
    m_handoff.add([&]() {
        if (m_queued >= max_queued_records || m_queued_bytes + size > max_queued_bytes) {
            return false;
        }
        // Room first: the appends below cannot fail half way.
        m_queue.reserve(m_queue.size() + sizeof size + size);
        m_queue.append(reinterpret_cast<const char*>(&size), sizeof size);
        for (const std::string* part : _message) {
            m_queue += *part;
        }
        ++m_queued;
        m_queued_bytes += size;
        return true;
    });
}

void logger::debug_socket::start_sender()
{
    if (!m_sender.joinable()) {
        m_sender = std::thread([this]() { send_records(); });
    }
}

void logger::debug_socket::send_records()
{
    std::string batch;
    // Records come in bursts: the handoff lets a burst gather, so that
    // the writers rarely have to wake this thread.
    while (m_handoff.take([this]() { return m_queued != 0; },
                          [&]() {
                              batch.swap(m_queue);
                              m_queued = 0;
                              m_queued_bytes = 0;
                          })) {
        send(batch);
        // The sent buffer is the next records' memory, within bounds: a
        // burst does not keep its memory for good.
        batch.clear();
        if (batch.capacity() > max_spare_queue_bytes) {
            std::string().swap(batch);
        }
    }
}

void logger::debug_socket::send(const std::string& _batch)
{
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    std::size_t offset = 0;
    while (offset < _batch.size()) {
        std::size_t size = 0;
        std::memcpy(&size, _batch.data() + offset, sizeof size);
        offset += sizeof size;
        try {
            // The writers never wait for the collector, but this thread
            // may: a batch sent at once can outrun the socket's I/O for a
            // moment. A collector that lets a send wait out its time is not
            // reading: from then on, as long as sends fail, a record the
            // socket cannot queue at once is dropped.
            const auto flags = m_collector_stalled ? zmq::send_flags::dontwait : zmq::send_flags::none;
            m_collector_stalled = !m_debug_socket.send(zmq::buffer(_batch.data() + offset, size), flags);
        } catch (...) {
            // Lost for the socket only; syslog has it already.
        }
        offset += size;
    }
}

void logger::debug_socket::stop_sender()
{
    // Records written from now on have no one to send them.
    m_connected = false;
    if (!m_sender.joinable()) {
        return;
    }
    m_handoff.stop();
    m_sender.join();
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
