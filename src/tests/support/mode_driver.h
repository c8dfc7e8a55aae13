#pragma once

// What the operation modes' tests share: instants of the test day, the
// records' texts, and a driver that passes the pipeline's signals to one mode
// as the dispatcher would.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/signals.h"
#include "operation_modes/operation_mode.h"
#include "support/modes_harness.h"

namespace modes_test {

// An instant of the test day.
inline std::string t(const std::string& _time)
{
    return "2024-05-01T" + _time + "Z";
}

// The time of day _milliseconds after 10:00:00.000.
inline std::string after_ten(int _milliseconds)
{
    return (at(t("10:00:00.000")) + std::chrono::milliseconds(_milliseconds)).to_iso_8601(true, 'T', true).substr(11, 12);
}

inline std::string live(const std::string& _time)
{
    return pipeline::value_of(t(_time), "live");
}

inline std::string db(const std::string& _time)
{
    return pipeline::value_of(t(_time), "db");
}

// Passes the pipeline's four signals to one mode, as the dispatcher would,
// and keeps every successor that a mode hands over.
class mode_driver
{
public:
    explicit mode_driver(pipeline& _pipeline)
        : m_pipeline(_pipeline)
    {
    }

    orvix::operation_mode::next_mode_signal callback()
    {
        return [this](orvix::operation_mode::ptr _mode) { m_successors.push_back(std::move(_mode)); };
    }

    void drive(orvix::operation_mode& _mode)
    {
        m_new_event = m_pipeline.m_live.do_on_new_event([&_mode](bool _critical) { _mode.on_new_event(_critical); });
        m_confirm = m_pipeline.m_kafka.do_on_confirm([&_mode](orvix::event_in_processing _e) { _mode.on_confirm(_e); });
        m_error = m_pipeline.m_kafka.do_on_error([&_mode](orvix::event_in_processing _e) { _mode.on_error(_e); });
        m_drop = m_pipeline.m_kafka.do_on_drop([&_mode](orvix::event_in_processing _e) { _mode.on_drop(_e); });
    }

    // The successor handed over at _index, if it is of that mode.
    template <typename Mode>
    Mode* successor(std::size_t _index = 0)
    {
        return _index < m_successors.size() ? dynamic_cast<Mode*>(m_successors[_index].get()) : nullptr;
    }

    std::vector<orvix::operation_mode::ptr> m_successors;

private:
    pipeline& m_pipeline;
    orvix::libs::core::scoped_connection m_new_event;
    orvix::libs::core::scoped_connection m_confirm;
    orvix::libs::core::scoped_connection m_error;
    orvix::libs::core::scoped_connection m_drop;
};

// Takes the oldest queued live record and sends it, as read_from_zmq did
// before it handed over.
inline void send_one_as_normal_mode(pipeline& _pipeline)
{
    const auto taken = _pipeline.m_live.take_for_processing();
    ASSERT_TRUE(taken);
    ASSERT_EQ(_pipeline.m_kafka.send(*taken), orvix::kafka_provider::send_result::sent);
}

}  // namespace modes_test
