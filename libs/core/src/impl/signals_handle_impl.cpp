#include "core/impl/signals_handle_impl.h"

#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>

namespace orvix {
namespace libs {
namespace core {

signals_handle_impl::signals_handle_impl(core& _core, events_loop& _main_events_loop)
    : m_thread_events_loop(_core.create_events_loop("stop_on_signals"))
    , m_main_events_loop(_main_events_loop)
{
    // Shared with the thread: set_value may still run when the wait returns.
    auto installed = std::make_shared<std::promise<void>>();
    auto installed_future = installed->get_future();
    m_thread = std::thread([this, installed]() { wait_for_signals(*installed); });
    installed_future.wait();
}

signals_handle_impl::~signals_handle_impl()
{
    m_thread_events_loop->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_thread_events_loop.reset();
}

bool signals_handle_impl::signal_is_received() const
{
    return m_signal_is_received;
}

void signals_handle_impl::wait_for_signals(std::promise<void>& _installed)
{
    std::unique_ptr<boost::asio::signal_set> signals;
    try {
        signals = std::make_unique<boost::asio::signal_set>(m_thread_events_loop->get_io_context(), SIGINT, SIGTERM);
        // One signal only: the handler does not wait again. A wait error
        // (the wait was cancelled) stops nothing.
        signals->async_wait([this](const boost::system::error_code& _error, int /*_signal*/) {
            if (_error) {
                return;
            }
            m_signal_is_received = true;
            m_main_events_loop.stop();
            m_thread_events_loop->stop();
        });
    } catch (...) {
        signals.reset();
    }
    _installed.set_value();
    if (!signals) {
        return;
    }
    try {
        m_thread_events_loop->run();
    } catch (...) {
        // The handler above throws nothing; never let a thread end the process.
    }
}

}  // namespace core
}  // namespace libs
}  // namespace orvix
