/*
 * Drives an I/O context in slices of at most 10 ms, so that the condition or deadline is looked at
 * again even when no handler is ready.
 */
#include "support/loop_runner.h"

namespace kelvane_test {

bool run_until(boost::asio::io_context& _io_context, const std::function<bool()>& _condition,
               std::chrono::milliseconds _limit)
{
    const auto deadline = std::chrono::steady_clock::now() + _limit;
    while (!_condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A context that has run out of work is stopped, and run_one_for would return at once
        // without running later handlers.
        if (_io_context.stopped()) {
            _io_context.restart();
        }
        _io_context.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

void run_for(boost::asio::io_context& _io_context, std::chrono::milliseconds _time)
{
    const auto deadline = std::chrono::steady_clock::now() + _time;
    while (std::chrono::steady_clock::now() < deadline) {
        if (_io_context.stopped()) {
            _io_context.restart();
        }
        _io_context.run_one_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kelvane_test
