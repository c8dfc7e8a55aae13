#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace kelvane_test {

// A call that must throw boost::system::system_error with the code.
struct system_error_case
{
    std::string what;
    std::function<void()> call;
    boost::system::errc::errc_t code;
};

// Runs each call; a call that does not throw, or throws another code, fails
// the test with the case's name.
void expect_system_errors(const std::vector<system_error_case>& _cases);

}  // namespace kelvane_test
