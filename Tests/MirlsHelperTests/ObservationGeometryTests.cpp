/*
 * Checks the geometry helpers an observation relies on, using tables of named cases. They read and
 * range-check the windowId and maxWidth parameters, choose the image size for a window, map
 * element frames from points into image pixels, and grow and flip redaction boxes. They also
 * compare, grow and contain rectangles. SCOPED_TRACE names each failing case, and a sentinel field
 * (fails, expected 0 or width 0) sends the case to EXPECT_FAILURE instead of an equality check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Failures.hpp"
#include "HelperTestSupport.hpp"
#include "ObservationGeometry.hpp"

namespace mirl {
namespace {

using ObservationGeometry::ImageSize;

// An absent windowId is not an error and yields no number. Only whole numbers from 1 to 4294967295
// pass; zero, 4294967296, fractions, strings, null and NaN raise invalidWindowId.
TEST(ObservationGeometry, ReadsTheWindowNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::optional<JSONValue> value;
        std::optional<std::uint32_t> expected;
        bool fails;
    } kCases[] = {
        {"absent", std::nullopt, std::nullopt, false},
        {"one", JSONValue(1), 1u, false},
        {"largest", JSONValue(4294967295.0), 4294967295u, false},
        {"zero", JSONValue(0), std::nullopt, true},
        {"negative", JSONValue(-1), std::nullopt, true},
        {"fraction", JSONValue(1.5), std::nullopt, true},
        {"past 32 bits", JSONValue(4294967296.0), std::nullopt, true},
        {"string", JSONValue("7"), std::nullopt, true},
        {"null", JSONValue(), std::nullopt, true},
        {"NaN", JSONValue(nan), std::nullopt, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        JSONValue::Object params;
        // Leaving the key out, rather than storing a null, is what separates the absent case from
        // the null case.
        if (c.value) {
            params.emplace("windowId", *c.value);
        }
        if (c.fails) {
            EXPECT_FAILURE(ObservationGeometry::windowNumber(params), failure::invalidWindowId);
            continue;
        }
        EXPECT_EQ(ObservationGeometry::windowNumber(params), c.expected);
    }
}

// An absent, non-numeric or infinite maxWidth falls back to 1280, while a finite number must be
// whole and from 320 to 1568 inclusive or invalidMaxWidth is raised.
TEST(ObservationGeometry, ReadsTheWidthLimit) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::optional<JSONValue> value;
        std::int64_t expected;  // 0: refused
    } kCases[] = {
        {"absent", std::nullopt, 1280},     {"string", JSONValue("800"), 1280},
        {"infinite", JSONValue(inf), 1280}, {"lowest", JSONValue(320), 320},
        {"highest", JSONValue(1568), 1568}, {"fraction", JSONValue(1568.5), 0},
        {"too low", JSONValue(319), 0},     {"too high", JSONValue(1569), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        JSONValue::Object params;
        if (c.value) {
            params.emplace("maxWidth", *c.value);
        }
        if (c.expected == 0) {
            EXPECT_FAILURE(ObservationGeometry::widthLimit(params), failure::invalidMaxWidth);
            continue;
        }
        EXPECT_EQ(ObservationGeometry::widthLimit(params), c.expected);
    }
}

// Points are doubled, then shrunk to fit the width limit: 800 x 500 becomes 1600 x 1000, scaled by
// 1280/1600 to 1280 x 800. Heights up to 4096 pass, so 100 x 3000 (6000 high) raises
// captureAspect. Fractions are truncated (100.7 gives 201.4, then 201), but at least one row is
// kept (0.128 becomes 1).
TEST(ObservationGeometry, SizesTheImageFromTheWindow) {
    const struct {
        const char* name;
        Rect window;
        std::int64_t limit;
        ImageSize expected;  // width 0: "Window aspect ratio is too large"
    } kCases[] = {
        {"500 points wide doubles", {0, 0, 500, 300}, 1280, {1000, 600}},
        {"800 points wide is capped", {0, 0, 800, 500}, 1280, {1280, 800}},
        {"maxWidth 320", {0, 0, 1000, 500}, 320, {320, 160}},
        {"tall but allowed", {0, 0, 100, 1000}, 1280, {200, 2000}},
        {"exactly 4096 high", {0, 0, 100, 2048}, 1280, {200, 4096}},
        {"too tall", {0, 0, 100, 3000}, 1280, {0, 0}},
        {"height truncated", {0, 0, 333.3, 100.7}, 1280, {666, 201}},
        {"flat window keeps one row", {0, 0, 1000, 0.1}, 1280, {1280, 1}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.expected.width == 0) {
            EXPECT_FAILURE(ObservationGeometry::imageSize(c.window, c.limit),
                           failure::captureAspect);
            continue;
        }
        EXPECT_EQ(ObservationGeometry::imageSize(c.window, c.limit), c.expected);
    }
}

// The scale is 2 both ways, so (150, 60) maps to ((150 - 100) * 2, (60 - 50) * 2) = (100, 20),
// with its size doubled.
TEST(ObservationGeometry, MapsElementsIntoImagePixels) {
    // A 400 x 300 point window at (100, 50) observed at 800 x 600 pixels.
    Rect window{100, 50, 400, 300};
    EXPECT_EQ(ObservationGeometry::imagePixels({150, 60, 100, 20}, window, {800, 600}),
              (Rect{100, 20, 200, 40}));
}

// The box's y is measured from the image's bottom. A secure rect at the window's corner maps to
// (0, 0, 20, 20) and flips to y = 600 - 0 - 20 = 580. The 3-pixel margin then gives x = -3, which
// is kept unclamped.
TEST(ObservationGeometry, GrowsTheRedactionBoxAndFlipsIt) {
    Rect window{100, 50, 400, 300};
    ImageSize size{800, 600};
    const struct {
        const char* name;
        Rect secure;
        Rect expected;
    } kCases[] = {
        // 100 points from the window's top: 200 pixels from the image's top,
        // 600 - 200 - 40 = 360 from its bottom, then 3 pixels more around.
        {"inside", {150, 150, 100, 20}, {97, 357, 206, 46}},
        {"top-left corner starts outside the image", {100, 50, 10, 10}, {-3, 577, 26, 26}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ObservationGeometry::redactionBox(c.secure, window, size), c.expected);
    }
}

// When strict is set, a difference must be below the tolerance, so a 1-point shift fails at
// tolerance 1. Otherwise a difference equal to the tolerance still matches, and only 2.5 points
// fails at 2.
TEST(ObservationGeometry, ComparesFramesWithATolerance) {
    Rect frame{100, 100, 400, 300};
    const struct {
        const char* name;
        Rect other;
        double tolerance;
        bool strict;
        bool same;
    } kCases[] = {
        {"moved by half a point", {100.5, 100, 400, 300}, 1, true, true},
        {"moved by one point", {101, 100, 400, 300}, 1, true, false},
        {"resized by one point", {100, 100, 400, 299}, 1, true, false},
        {"two points apart counts as the same tree window", {102, 98, 402, 298}, 2, false, true},
        {"more than two points apart", {102.5, 100, 400, 300}, 2, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ObservationGeometry::sameFrame(c.other, frame, c.tolerance, c.strict), c.same);
    }
}

// Growing by 4 on each side spans x 96 to 304 and y 96 to 134 with bounds included, so (304, 96)
// is inside but points 5 away are not.
TEST(ObservationGeometry, GrowsSecureRegionsForPointerChecks) {
    Rect secure{100, 100, 200, 30};
    const struct {
        Point point;
        bool inside;
    } kCases[] = {
        {{97, 110}, true},    // 3 points left of the field
        {{95, 110}, false},   // 5 points left
        {{200, 133}, true},   // 3 points below
        {{200, 135}, false},  // 5 points below
        {{304, 96}, true},    // the grown corner itself
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ObservationGeometry::insideGrown(c.point, secure, 4), c.inside)
            << c.point.x << ", " << c.point.y;
    }
}

// An equal rect counts as contained, while one that crosses an edge or runs past the far corner
// does not. The centre (10 + 15, 20 + 20) is (25, 40).
TEST(ObservationGeometry, ContainmentAllowsTouchingEdges) {
    Rect outer{0, 0, 100, 100};
    EXPECT_TRUE(ObservationGeometry::containsRect(outer, {0, 0, 100, 100}));
    EXPECT_FALSE(ObservationGeometry::containsRect(outer, {-1, 0, 10, 10}));
    EXPECT_FALSE(ObservationGeometry::containsRect(outer, {95, 95, 10, 10}));
    EXPECT_EQ(ObservationGeometry::centre({10, 20, 30, 40}), (Point{25, 40}));
}

}  // namespace
}  // namespace mirl
