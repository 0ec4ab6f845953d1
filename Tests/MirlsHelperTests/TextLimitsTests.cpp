/*
 * Checks that TextLimits::prefix counts whole characters as a reader sees them, not bytes, and
 * that it replaces invalid UTF-8 in what it returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "Protocol.hpp"
#include "TextLimits.hpp"

namespace mirl {
namespace {

// A count of 2 keeps two whole joined emoji, each several code points long, and drops the trailing
// x. A letter with a combining mark counts as one. A count of 0 gives an empty string.
TEST(TextLimits, CutsAtCharactersNotBytes) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F"
        "\x91\xA7";                            // one cluster of three people joined
    const std::string accented = "e\xCC\x81";  // e + combining acute: one character
    const struct {
        const char* name;
        std::string text;
        std::size_t count;
        std::string expected;
    } kCases[] = {
        {"short text is whole", "abc", 256, "abc"},
        {"ASCII cut", "abcdef", 4, "abcd"},
        {"joined emoji stay whole", family + family + "x", 2, family + family},
        {"combining mark stays with its letter", accented + accented + accented, 2,
         accented + accented},
        {"zero", "abc", 0, ""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(TextLimits::prefix(c.text, c.count), c.expected) << c.name;
    }
}

// 0xFF is never valid in UTF-8; the prefix swaps it for the three-byte UTF-8 replacement character
// and leaves the text around it untouched.
TEST(TextLimits, ReplacesInvalidBytes) {
    std::string cut = TextLimits::prefix(
        "a\xFF"
        "b",
        256);
    EXPECT_TRUE(isValidUTF8(cut));
    EXPECT_EQ(cut,
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace mirl
