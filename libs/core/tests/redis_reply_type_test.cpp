/*
 * Checks the text that to_string gives for six reply types, and that a number outside the
 * enumeration makes it throw instead of yielding a text.
 */
#include <gtest/gtest.h>

#include "core/exception.h"
#include "core/redis/reply_type.h"

namespace redis = orvix::libs::core::redis;

TEST(redis_reply_type_test, texts_of_the_reply_types)
{
    EXPECT_EQ(redis::to_string(redis::reply_type::STRING), "string");
    EXPECT_EQ(redis::to_string(redis::reply_type::ARRAY), "array");
    EXPECT_EQ(redis::to_string(redis::reply_type::INTEGER), "integer");
    EXPECT_EQ(redis::to_string(redis::reply_type::NIL), "nil");
    EXPECT_EQ(redis::to_string(redis::reply_type::STATUS), "status");
    EXPECT_EQ(redis::to_string(redis::reply_type::ERROR), "error");

    for (int value : { 0, 7, 8 }) {
        try {
            redis::to_string(static_cast<redis::reply_type>(value));
            // Reached only when to_string returned; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no exception for " << value;
        } catch (const orvix::libs::core::exception& e) {
            EXPECT_EQ(e.get_string_error(), "Unknown enumeration value");
        }
    }
}
