#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace kelvane_test {

// Runs the I/O context's handlers until the condition holds; false when it
// does not within the limit. A handler's exception reaches the caller.
bool run_until(boost::asio::io_context& _io_context, const std::function<bool()>& _condition,
               std::chrono::milliseconds _limit = std::chrono::seconds(10));

// Runs the I/O context's handlers for a while, for handlers that must not come.
void run_for(boost::asio::io_context& _io_context, std::chrono::milliseconds _time);

}  // namespace kelvane_test
