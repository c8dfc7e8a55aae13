#pragma once

#include <atomic>
#include <future>
#include <thread>

#include "core/core.h"
#include "core/events_loop.h"

namespace orvix {
namespace libs {
namespace core {

// Waits on its own thread and loop ("stop_on_signals") for SIGINT or SIGTERM
// and stops the main loop on the first one.
class signals_handle_impl : public events_loop::signals_handle
{
public:
    // Returns once the signals are caught, so a signal sent afterwards never
    // meets the default action.
    signals_handle_impl(core& _core, events_loop& _main_events_loop);
    ~signals_handle_impl() override;

    bool signal_is_received() const override;

private:
    void wait_for_signals(std::promise<void>& _installed);

    events_loop::ptr m_thread_events_loop;
    events_loop& m_main_events_loop;
    std::atomic<bool> m_signal_is_received{false};
    std::thread m_thread;
};

}  // namespace core
}  // namespace libs
}  // namespace orvix
