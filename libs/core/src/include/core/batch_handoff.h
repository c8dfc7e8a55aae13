#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvix {
namespace libs {
namespace core {

// Hands work from any number of threads to one taking thread, in batches.
// What is handed over lives with the caller; this keeps the lock and the
// waking. A thread that adds wakes the taker only while it sleeps: once woken,
// the taker lets a batch gather for a while, so that the adding threads rarely
// pay for a wake (a system call).
class batch_handoff
{
public:
    explicit batch_handoff(std::chrono::microseconds _gather_time)
        : m_gather_time(_gather_time)
    {
    }

    // Runs _add under the lock; it returns whether it added anything. The
    // taker is woken if it sleeps and something was added.
    template <typename Add>
    void add(Add&& _add)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!_add()) {
                return;
            }
            wake = m_taker_waiting;
            m_taker_waiting = false;
        }
        if (wake) {
            m_wake.notify_one();
        }
    }

    // Taking thread: waits until _has_work() holds (under the lock) or the
    // handoff is stopped, lets a batch gather unless stopping, then runs _take
    // under the lock. False, without running _take, once stopped with no work
    // left: what was added before the stop is taken first.
    template <typename HasWork, typename Take>
    bool take(HasWork&& _has_work, Take&& _take)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!_has_work() && !m_stopping) {
            m_taker_waiting = true;
            m_wake.wait(lock);
        }
        m_taker_waiting = false;
        if (!_has_work()) {
            return false;
        }
        if (!m_stopping) {
            m_wake.wait_for(lock, m_gather_time, [this]() { return m_stopping; });
        }
        _take();
        return true;
    }

    // Ends the taking: take() returns false once the work left is taken.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
    }

private:
    const std::chrono::microseconds m_gather_time;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_taker_waiting = false;
    bool m_stopping = false;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
