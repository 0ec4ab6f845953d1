#pragma once

// The pure geometry behind a window screenshot: which windows a capture must
// leave out, and how a window spanning several displays is cut into one
// capture per display and placed into a single output image. No system
// calls; safe to call from any thread.

#include <cstdint>
#include <set>
#include <vector>

#include "Geometry.hpp"

namespace mirl::CaptureSelection {

struct Tile {
    // Position of the display in the list passed to `tiles`.
    std::size_t displayIndex = 0;
    // The part of the window on that display, in the display's own points
    // (relative to its top-left corner).
    Rect source;
    // Where that part goes in the output image, in pixels, origin at the
    // bottom left as in a bitmap context.
    Rect destination;

    bool operator==(const Tile&) const = default;
};

// Every window of the target's app except the target, plus the overlay's
// own windows. Fails with "protected_window" when the target is an overlay window.
std::set<std::uint32_t> exclusions(std::uint32_t target,
                                   const std::vector<std::uint32_t>& appWindows,
                                   const std::vector<std::uint32_t>& overlays);

// The tiles of `window` (global points, top-left origin) over `displays`, for
// an output image of `width` x `height` pixels, in display order. Fails with
// "capture_failed" for an empty or non-finite window or an output below 1 pixel.
std::vector<Tile> tiles(const Rect& window, const std::vector<Rect>& displays, std::int64_t width,
                        std::int64_t height);

}  // namespace mirl::CaptureSelection
