/*
 * Checks that a message owns its bytes: it keeps them when the source text changes or the copied
 * message is destroyed, accepts zero bytes inside a frame, and is left empty once moved from.
 */
#include "zmq_asio/message.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using orvix::zmq_asio::message;

TEST(zmq_asio_message, holds_a_copy_of_its_bytes)
{
    std::string text("#notify{\"a\":1}");
    const message frame(text);
    // Changing the source afterwards shows that the frame copied the text instead of pointing into
    // it.
    text[0] = 'X';

    EXPECT_EQ(frame.view(), "#notify{\"a\":1}");
    EXPECT_EQ(frame.to_string(), "#notify{\"a\":1}");
    // Seven bytes of `#notify` and seven of `{"a":1}`; no terminating zero is counted.
    EXPECT_EQ(frame.size(), 14u);
    EXPECT_EQ(frame.buffer().size(), 14u);
    EXPECT_EQ(static_cast<const void*>(frame.view().data()), frame.buffer().data());
    EXPECT_FALSE(frame.more());
}

TEST(zmq_asio_message, empty_and_binary_frames)
{
    const message empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.view(), "");
    EXPECT_EQ(message(nullptr, 0).size(), 0u);

    const char bytes[] = {'a', '\0', 'b'};
    // The size is 3, so the zero byte is data; a copy that stopped at it would hold only "a".
    const message binary(bytes, sizeof(bytes));
    EXPECT_EQ(binary.to_string(), std::string(bytes, sizeof(bytes)));
}

// Small frames are stored inline and large ones shared by reference count:
// both must survive their original and stay equal.
TEST(zmq_asio_message, copies_outlive_the_original_and_moves_empty_the_source)
{
    for (const std::string& text : {std::string("short"), std::string(1000, 'x')}) {
        auto original = std::make_unique<message>(text);
        message copy(*original);
        message assigned;
        assigned = *original;
        original.reset();
        EXPECT_EQ(copy.view(), text);
        EXPECT_EQ(assigned.view(), text);
        EXPECT_EQ(copy, assigned);

        message moved(std::move(copy));
        EXPECT_EQ(moved.view(), text);
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from frames are empty
    }
}

}  // namespace
