/*
 * Checks how a source location shortens its file and function names, and how exceptions build
 * their text from a location. The location tests read the shortened parts directly; the exception
 * tests see the short path, line and message through what() and exception_to_string().
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/exception.h"
#include "core/source_location.h"
#include "core/version.h"

namespace core = orvix::libs::core;

TEST(source_location, default_location_has_no_short_file)
{
    const core::source_location location;
    EXPECT_EQ(location.line(), 0);
    EXPECT_EQ(location.function(), "unknown function");
    EXPECT_EQ(location.short_function(), "unknown function");
    EXPECT_EQ(location.short_file(), "");
}

TEST(source_location, short_file_is_below_source_root)
{
    const auto location = CORE_LOCATION;
    EXPECT_EQ(location.short_file(), "/libs/core/tests/source_location_test.cpp");
    // CORE_LOCATION is used two lines above, so a line inserted between the two breaks this check.
    EXPECT_EQ(location.line(), __LINE__ - 2);
}

TEST(source_location, short_function_cases)
{
    struct row
    {
        const char* function;
        const char* expected;
    };
    // The return type, the parameter list and a trailing lambda part are cut. In the row returning
    // a timestamp, the return type also begins with orvix::, yet the result must start at the
    // function's name. For void f, orvix:: occurs only inside the parentheses, and the text stays
    // whole.
    const row rows[] = {
        {"virtual void orvix::db_data_manager_impl::reset(orvix::libs::core::timestamp, orvix::libs::core::timestamp)",
         "orvix::db_data_manager_impl::reset"},
        {"std::string orvix::libs::core::get_config_file_name(int, char**)", "orvix::libs::core::get_config_file_name"},
        {"orvix::libs::core::timer_impl::reset_impl(orvix::libs::core::timer::time_point)::<lambda(const "
         "boost::system::error_code&)>",
         "orvix::libs::core::timer_impl::reset_impl"},
        {"orvix::libs::core::timestamp orvix::continue_from_db::get_last_timestamp() const",
         "orvix::continue_from_db::get_last_timestamp"},
        {"void f(orvix::libs::core::timestamp)", "void f(orvix::libs::core::timestamp)"},
        {"no parenthesis", "no parenthesis"},
    };
    // The second pass finds the names worked out in the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& r : rows) {
            const core::source_location location(1, "file", r.function);
            EXPECT_EQ(location.short_function(), r.expected) << r.function;
        }
    }
}

TEST(exception, what_is_short_path_line_and_message)
{
    // Put under source_directory so that the short form drops that prefix and leaves /src/x.cpp.
    const std::string file = core::constants::source_directory + "/src/x.cpp";
    const core::exception e("Process is running", core::source_location(64, file, "f()"));
    EXPECT_STREQ(e.what(), "/src/x.cpp:64 Process is running");
    EXPECT_EQ(std::string(e.what()), std::string(e.what()));
    EXPECT_EQ(e.get_string_error(), "Process is running");
}

TEST(exception, exception_to_string_classifies_the_exception_in_flight)
{
    try {
        const int value = 1;
        CORE_CHECK(value == 2);
        FAIL();
    } catch (const core::check_failed_exception& e) {
        // The call without an argument works on the exception being handled, so it has to stay
        // inside the catch block.
        EXPECT_EQ(core::exception_to_string(), core::exception_to_string(e));
        EXPECT_NE(core::exception_to_string().find(" check failed: value == 2"), std::string::npos);
        // rfind from position 0 can match only at the very start, so a result of 0 means that the
        // text begins with this path.
        EXPECT_EQ(core::exception_to_string().rfind("/libs/core/tests/source_location_test.cpp:", 0), 0u);
    }
    try {
        throw std::runtime_error("x");
    } catch (...) {
        EXPECT_EQ(core::exception_to_string(), "std::exception::what(): x");
    }
    try {
        throw 42;
    } catch (...) {
        EXPECT_EQ(core::exception_to_string(), "Unknown exception");
    }
}

TEST(exception, default_location_describes_with_empty_path)
{
    const core::exception e("m", core::source_location());
    EXPECT_STREQ(e.what(), ":0 m");
}
