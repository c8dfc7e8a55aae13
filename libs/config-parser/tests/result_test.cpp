/*
 * Checks that a result holds either a value or a failure text, and that operator+ merges several
 * into one. Sums are evaluated left to right, so each further operand meets the result of the
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <type_traits>

#include "config_parser/result.h"

namespace config = orvix::libs::config;

namespace {

config::result<int> failed(const std::string& _text)
{
    return config::error_reason{_text};
}

}  // namespace

TEST(result, value_and_failure)
{
    const config::result<std::string> value(std::string("x"));
    EXPECT_TRUE(value.ok());
    EXPECT_EQ(value.value(), "x");
    EXPECT_EQ(*value.try_get(), "x");
    EXPECT_EQ(value.reason(), "");

    const auto failure = failed("missing");
    EXPECT_FALSE(failure.ok());
    EXPECT_FALSE(failure.try_get());
    EXPECT_EQ(failure.reason(), "missing");
    EXPECT_THROW(failure.value(), boost::bad_optional_access);
}

TEST(result, false_zero_and_empty_values_are_successes)
{
    // Success depends on which alternative is held, not on whether the value is truthy.
    EXPECT_TRUE(config::result<bool>(false).ok());
    EXPECT_TRUE(config::result<int>(0).ok());
    EXPECT_TRUE(config::result<std::string>(std::string()).ok());
}

TEST(result, sum_of_values_is_one_flat_tuple)
{
    // The first sum gives a tuple of string and bool; ensure_tuple passes that through unchanged,
    // and the int is appended instead of nesting the tuple.
    const auto three = config::result<std::string>(std::string("x")) + config::result<bool>(true) +
                       config::result<int>(7);
    static_assert(std::is_same<decltype(three), const config::result<std::tuple<std::string, bool, int>>>::value,
                  "three members");
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(three.value(), std::make_tuple(std::string("x"), true, 7));

    const auto four = three + config::result<std::string>(std::string("y"));
    static_assert(
        std::is_same<decltype(four), const config::result<std::tuple<std::string, bool, int, std::string>>>::value,
        "four members, not nested");
    ASSERT_TRUE(four.ok());
    EXPECT_EQ(four.value(), std::make_tuple(std::string("x"), true, 7, std::string("y")));
}

TEST(result, failure_texts_are_joined_by_line_feeds)
{
    const config::result<int> good(1);
    EXPECT_EQ((good + failed("x")).reason(), "x");
    EXPECT_EQ((failed("x") + good).reason(), "x");
    EXPECT_FALSE((good + failed("x")).ok());

    EXPECT_EQ((failed("a") + failed("b") + failed("c")).reason(), "a\nb\nc");
    // Empty texts are joined as well, so ok() rather than an empty reason tells success from
    // failure.
    EXPECT_EQ((failed("") + failed("")).reason(), "\n");
    // Successes between failures add neither text nor line feed, and their values are dropped.
    EXPECT_EQ((good + failed("a") + good + failed("b") + good).reason(), "a\nb");
}
