/*
 * Checks the pool through take and give_back alone, telling reused memory from a fresh string by
 * its capacity or data address. Tests run on one thread share what the pool holds, so each drains
 * it first.
 */
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/record_text_pool.h"

namespace {

namespace pool = orvix::record_text_pool;

const std::size_t inline_capacity = std::string().capacity();

// Takes whatever other tests on this thread left in the pool.
void drain()
{
    // Each taken string is destroyed here with its memory, so the loop shrinks the pool until take
    // returns a plain empty string.
    while (pool::take().capacity() > inline_capacity) {
    }
}

std::string text_of(std::size_t _size)
{
    return std::string(_size, 'r');
}

TEST(record_text_pool, a_text_given_back_comes_back_empty_with_its_memory_last_in_first_out)
{
    drain();
    std::string first = text_of(300);
    std::string second = text_of(200);
    // At these sizes the text lies on the heap, so a move hands over the buffer and its address
    // stays comparable.
    const char* const first_memory = first.data();
    const char* const second_memory = second.data();
    pool::give_back(std::move(first));
    pool::give_back(std::move(second));

    const std::string taken = pool::take();
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(taken.data(), second_memory);
    EXPECT_EQ(pool::take().data(), first_memory);
    EXPECT_EQ(pool::take().capacity(), inline_capacity) << "nothing is left to reuse";
}

TEST(record_text_pool, texts_with_no_memory_or_too_much_are_not_kept)
{
    drain();
    // 0 and 5 fit inline; 513 is one past the largest size kept below.
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{513}, std::size_t{100000}}) {
        pool::give_back(text_of(size));
        EXPECT_EQ(pool::take().capacity(), inline_capacity) << "a text of " << size << " bytes was kept";
    }
    pool::give_back(text_of(512));
    EXPECT_GE(pool::take().capacity(), 512u);
}

TEST(record_text_pool, keeps_a_few_thousand_texts_and_frees_the_rest)
{
    drain();
    for (int i = 0; i < 5000; ++i) {
        pool::give_back(text_of(100));
    }
    std::size_t reused = 0;
    // Of 5000 given back, 4096 are counted and 904 were freed.
    while (pool::take().capacity() > inline_capacity) {
        ++reused;
    }
    EXPECT_EQ(reused, 4096u);
}

TEST(record_text_pool, a_text_given_back_on_one_thread_is_not_taken_on_another)
{
    drain();
    // Joining first ensures the give_back has finished before this thread takes.
    std::thread([] { pool::give_back(text_of(300)); }).join();
    EXPECT_EQ(pool::take().capacity(), inline_capacity);
}

}  // namespace
