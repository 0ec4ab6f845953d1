/*
 * Tests the capture-selection helpers. `tiles` cuts a window rectangle into one tile per
 * overlapping display. Each tile pairs a source rectangle, in that display's own coordinates, with
 * a destination rectangle in output-bitmap pixels. `exclusions` gathers the window IDs to leave
 * out of a capture. Each test walks a table of named cases under `SCOPED_TRACE`, so a failure
 * names its row, and the `PrintTo` overload lets gtest print whole tiles in those messages.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CaptureSelection.hpp"
#include "Failures.hpp"
#include "TestSupport.hpp"

namespace mirl {
namespace CaptureSelection {
// gtest finds this printer by argument-dependent lookup, because it lives in the same namespace as
// `Tile`.
void PrintTo(const Tile& tile, std::ostream* out) {
    *out << "display " << tile.displayIndex << " source ";
    // The call is qualified so it reaches the outer printer for rectangles, not this `Tile`
    // overload.
    mirl::PrintTo(tile.source, out);
    *out << " destination ";
    mirl::PrintTo(tile.destination, out);
}
}  // namespace CaptureSelection

namespace {

using CaptureSelection::Tile;

// The side-by-side row works like this: the window spans x 400 to 1400. Display 0 covers x 0 to
// 1000, giving a 600-wide source at local x 400. The output is 2000 wide for a 1000-wide window, a
// scale of 2, so the destination is 1200 wide. Display 1 gets the remaining 400, at local x 0 and
// destination x 1200. Tiles follow the order of the display list, not screen position, as the row
// with a display left of the main one shows. A shared edge alone yields no tile.
TEST(CaptureSelection, CutsAWindowIntoOneTilePerDisplay) {
    const struct {
        const char* name;
        Rect window;
        std::vector<Rect> displays;
        std::int64_t width;
        std::int64_t height;
        std::vector<Tile> tiles;
    } kCases[] = {
        {"one display",
         {100, 200, 1000, 500},
         {{50, 100, 1920, 1080}},
         2000,
         1000,
         {{0, {50, 100, 1000, 500}, {0, 0, 2000, 1000}}}},
        {"side by side, split 600 / 400",
         {400, 100, 1000, 250},
         {{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}},
         2000,
         500,
         {{0, {400, 100, 600, 250}, {0, 0, 1200, 500}},
          {1, {0, 100, 400, 250}, {1200, 0, 800, 500}}}},
        // The upper part lands at the top of the bitmap, which has its origin
        // at the bottom left: the larger destination y.
        {"stacked",
         {100, 400, 400, 400},
         {{0, 0, 1000, 500}, {0, 500, 1000, 500}},
         400,
         400,
         {{0, {100, 400, 400, 100}, {0, 300, 400, 100}},
          {1, {100, 0, 400, 300}, {0, 0, 400, 300}}}},
        {"display left of the main one",
         {-500, 0, 1000, 100},
         {{0, 0, 1000, 1000}, {-1000, 0, 1000, 1000}},
         1000,
         100,
         {{0, {0, 0, 500, 100}, {500, 0, 500, 100}}, {1, {500, 0, 500, 100}, {0, 0, 500, 100}}}},
        {"edge contact only",
         {1000, 0, 500, 500},
         {{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}},
         500,
         500,
         {{1, {0, 0, 500, 500}, {0, 0, 500, 500}}}},
        {"bottom edge contact only", {0, 1000, 100, 100}, {{0, 0, 1000, 1000}}, 100, 100, {}},
        {"on no display", {5000, 5000, 100, 100}, {{0, 0, 1000, 1000}}, 100, 100, {}},
        {"no displays", {0, 0, 100, 100}, {}, 100, 100, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The whole tile vector is compared, so order, display index and both rectangles must all
        // match.
        EXPECT_EQ(CaptureSelection::tiles(c.window, c.displays, c.width, c.height), c.tiles);
    }
}

// Zero, negative or NaN sizes in either the window or the requested output are refused with
// `captureBounds`, rather than yielding an empty tile list.
TEST(CaptureSelection, RefusesEmptyBoundsAndOutputs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        Rect window;
        std::int64_t width;
        std::int64_t height;
    } kCases[] = {
        {"zero output width", {0, 0, 100, 100}, 0, 100},
        {"zero output height", {0, 0, 100, 100}, 100, 0},
        {"negative output width", {0, 0, 100, 100}, -1, 100},
        {"zero window width", {0, 0, 0, 100}, 100, 100},
        {"negative window height", {0, 0, 100, -5}, 100, 100},
        {"NaN window origin", {nan, 0, 100, 100}, 100, 100},
        {"NaN window width", {0, 0, nan, 100}, 100, 100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A single valid display is used in every row, so only the bad window or output size can
        // cause the failure.
        EXPECT_FAILURE(CaptureSelection::tiles(c.window, {{0, 0, 1000, 1000}}, c.width, c.height),
                       failure::captureBounds);
    }
}

// The target window 7 drops out of its own app's list, and the duplicate 9 collapses in the set.
// The overlay IDs 100 and 101 are added. When the target itself is one of the overlay windows, the
// call refuses with `protectedWindow`.
TEST(CaptureSelection, ExcludesTheAppsOtherWindowsAndTheOverlay) {
    EXPECT_EQ(CaptureSelection::exclusions(7, {3, 7, 9, 9}, {100, 101}),
              (std::set<std::uint32_t>{3, 9, 100, 101}));
    EXPECT_EQ(CaptureSelection::exclusions(7, {}, {}), (std::set<std::uint32_t>{}));
    EXPECT_FAILURE(CaptureSelection::exclusions(101, {101}, {100, 101}), failure::protectedWindow);
}

}  // namespace
}  // namespace mirl
