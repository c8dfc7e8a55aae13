#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/timers.h"

namespace kelvane_test {

// The base of test timers managers that hand out one-shot timers of a
// duration only: the components they stand in for ask for no other kind, and
// a call of another kind throws.
class one_shot_timers : public orvix::libs::core::timers_manager
{
public:
    using orvix::libs::core::timers_manager::create_timer;

    orvix::libs::core::timer::ptr create_timer(orvix::libs::core::timer::time_point, const std::string&,
                                               orvix::libs::core::timer::callback,
                                               orvix::libs::core::source_location) override
    {
        throw std::logic_error("not used here");
    }
    orvix::libs::core::periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds, const std::string&,
                                                                 orvix::libs::core::timer::callback,
                                                                 orvix::libs::core::source_location) override
    {
        throw std::logic_error("not used here");
    }
    orvix::libs::core::periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds,
                                                                 orvix::libs::core::periodic_timer::execute_now,
                                                                 const std::string&, orvix::libs::core::timer::callback,
                                                                 orvix::libs::core::source_location) override
    {
        throw std::logic_error("not used here");
    }
};

}  // namespace kelvane_test
