/*
 * Runs a table of byte strings through is_valid_utf8 and compares each answer with the expected
 * one.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/check.h"

namespace {

struct utf8_case
{
    const char* name;
    std::string text;
    bool valid;
};

// The fuzz targets' record check is only as good as this test of it.
TEST(utf8_check, accepts_well_formed_utf8_and_refuses_every_malformed_kind)
{
    // The NUL case passes its length, or the string would end at "a". Some literals are split
    // because a hex escape takes in every hex digit that follows, so \x82a would be one escape.
    // Overlong means a longer form than needed: F0 8F BF BF spells U+FFFF, which fits in three
    // bytes.
    const std::vector<utf8_case> cases = {
        {"empty", "", true},
        {"ASCII with NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"the last scalar value U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"U+FFFF and U+E000 beside the surrogates", "\xEF\xBF\xBF\xEE\x80\x80", true},
        {"stray continuation byte", "a\x80", false},
        {"sequence cut short at the end", "tk-\xC3", false},
        {"sequence cut short by ASCII", "\xE2\x82" "a", false},
        {"overlong two bytes", "\xC0\x80", false},
        {"overlong three bytes", "\xE0\x80\x80", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate (escaped \\udc00 as JSON reads it)", "\xED\xB0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
        {"bytes FF and FE", "tk-\xFF\xFE" "0", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
    for (const utf8_case& each : cases) {
        EXPECT_EQ(each.valid, kelvane_fuzz::is_valid_utf8(each.text)) << each.name;
    }
}

}  // namespace
