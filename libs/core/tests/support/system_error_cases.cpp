/*
 * Runs a table of calls and compares the code each one throws; a failed case is recorded and the
 * remaining ones still run.
 */
#include "support/system_error_cases.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

namespace kelvane_test {

void expect_system_errors(const std::vector<system_error_case>& _cases)
{
    for (const auto& c : _cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(e.code() == c.code) << c.what << ": " << e.what();
        }
    }
}

}  // namespace kelvane_test
