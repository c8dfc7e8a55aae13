#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "support/log_collector.h"
#include "support/loop_runner.h"

namespace kelvane_test {

// The fixture of the tests that run one loop and read what it logs: a logger
// whose debug socket writes to a collector, its core and a loop, and helpers to
// run the loop and to check that nothing was logged.
class logged_loop_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_logger.connect(m_collector.endpoint());
        ASSERT_EQ(m_collector.receive_text(), "&kelvane:main Connected to socket");
    }

    // Runs the loop's handlers until the condition holds; false when it does
    // not within the time limit.
    bool run_until(const std::function<bool()>& _condition,
                   std::chrono::milliseconds _limit = std::chrono::seconds(10))
    {
        return kelvane_test::run_until(m_loop->get_io_context(), _condition, _limit);
    }

    // Runs the loop for a while, for handlers that must not come.
    void run_for(std::chrono::milliseconds _time) { kelvane_test::run_for(m_loop->get_io_context(), _time); }

    // Asserts that the next log record is a marker: nothing was logged before.
    void expect_nothing_logged()
    {
        m_logger.info("marker");
        EXPECT_EQ(m_collector.receive_text(), "&kelvane:main marker");
    }

    log_collector m_collector;
    orvix::libs::core::logger m_logger{"kelvane", "main"};
    orvix::libs::core::core::ptr m_core = orvix::libs::core::core::create(m_logger);
    orvix::libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
};

}  // namespace kelvane_test
