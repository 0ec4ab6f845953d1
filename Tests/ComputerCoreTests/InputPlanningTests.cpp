/*
 * Checks the input planning helpers with table-driven cases, each traced by name. textChunks
 * splits UTF-8 or raw UTF-16 text into chunks of at most a given number of UTF-16 units, keeping
 * surrogate pairs together when the size allows. dragPoints interpolates the points of a drag so
 * that it ends exactly at the target. validateScroll throws failure::invalidScroll for distances
 * that are out of range or not finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Failures.hpp"
#include "InputPlanning.hpp"
#include "TestSupport.hpp"
#include "Unicode.hpp"

namespace mirl {
namespace {

const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Reduces chunks to their UTF-16 unit counts, so each case can state its expected split as a list
// of sizes.
std::vector<std::size_t> sizes(const std::vector<std::u16string>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& chunk : chunks) {
        out.push_back(chunk.size());
    }
    return out;
}

TEST(InputPlanning, SplitsTextIntoChunksWithoutBreakingPairs) {
    // Worked splits: 31 letters, a pair and "b" by 32 give {31, 3}, because units 32 and 33 form
    // the pair and a cut at 32 would part them. 30 letters and a pair fill exactly 32 units, so
    // only the last letter spills over. Size 1 cannot hold a pair, so it is split {1, 1}.
    const struct {
        const char* name;
        std::string text;
        int size;
        std::vector<std::size_t> chunkSizes;
    } kCases[] = {
        {"33 letters by 32", std::string(33, 'a'), 32, {32, 1}},
        {"64 letters by 32", std::string(64, 'a'), 32, {32, 32}},
        {"pair across the boundary", std::string(31, 'a') + emoji + "b", 32, {31, 3}},
        {"pair closing the text", std::string(31, 'a') + emoji, 32, {31, 2}},
        {"pair ending the chunk", std::string(30, 'a') + emoji + "b", 32, {32, 1}},
        {"pair split by size 1", emoji, 1, {1, 1}},
        {"pairs by 3", emoji + emoji + emoji, 3, {2, 2, 2}},
        {"shorter than size", "abc", 32, {3}},
        {"empty text", "", 32, {}},
        {"size 0", "abc", 0, {}},
        {"negative size", "abc", -4, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> chunks = InputPlanning::textChunks(c.text, c.size);
        EXPECT_EQ(sizes(chunks), c.chunkSizes);
        std::u16string joined;
        for (const auto& chunk : chunks) {
            joined += chunk;
        }
        // Whatever the split, the chunks join back into the whole text in UTF-16, and a size below
        // 1 yields nothing at all.
        EXPECT_EQ(joined, c.size < 1 ? u"" : unicode::utf16(c.text));
    }
}

TEST(InputPlanning, SplitsRawUnitsByTheSameRule) {
    // A lone high surrogate at the very end stays in the last chunk.
    std::u16string units = u"ab";
    // With size 2, "ab" fills the first chunk, and the unpaired unit has no partner to stay with,
    // so it forms a chunk of its own.
    units.push_back(char16_t(0xD800));
    EXPECT_EQ(sizes(InputPlanning::textChunks(std::u16string_view(units), 2)),
              (std::vector<std::size_t>{2, 1}));
}

TEST(InputPlanning, InterpolatesDragPointsUpToTheTarget) {
    // Twelve steps from (0, 0) to (12, 24) advance by (1, 2) each; the start point is not among
    // them.
    std::vector<Point> points = InputPlanning::dragPoints({0, 0}, {12, 24}, 12);
    ASSERT_EQ(points.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(points[i], (Point{i + 1.0, 2.0 * (i + 1)})) << i;
    }
    // A count below 1 plans no points, and a count of 1 goes straight to the target.
    EXPECT_TRUE(InputPlanning::dragPoints({0, 0}, {12, 24}, 0).empty());
    EXPECT_TRUE(InputPlanning::dragPoints({0, 0}, {12, 24}, -3).empty());
    EXPECT_EQ(InputPlanning::dragPoints({5, 5}, {7, 9}, 1), (std::vector<Point>{{7, 9}}));

    // 0.7 + (0.1 - 0.7) rounds away from 0.1; the last point is still the target.
    std::vector<Point> rounded = InputPlanning::dragPoints({0.7, 1.1}, {0.1, 0.2}, 3);
    ASSERT_EQ(rounded.size(), 3u);
    EXPECT_EQ(rounded.back(), (Point{0.1, 0.2}));
    // The first of three steps is 0.7 - 0.6 / 3 = 0.5, within EXPECT_DOUBLE_EQ's tolerance.
    EXPECT_DOUBLE_EQ(rounded[0].x, 0.5);
}

TEST(InputPlanning, BoundsScrollDistances) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Magnitudes up to 2000 on either axis pass, 2000 included. 2000.5, NaN and the infinities
    // each throw failure::invalidScroll, which failureOf reports.
    const struct {
        double dx;
        double dy;
        bool accepted;
    } kCases[] = {
        {2000, -2000, true}, {0, 0, true},          {-2000, 2000, true},
        {2000.5, 0, false},  {0, -2000.001, false}, {nan, 0, false},
        {0, nan, false},     {inf, 0, false},       {0, -inf, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
        EXPECT_EQ(failureOf([&] { InputPlanning::validateScroll(c.dx, c.dy); }),
                  c.accepted ? std::nullopt : std::optional(failure::invalidScroll));
    }
}

}  // namespace
}  // namespace mirl
