/*
 * Computes the geometry of a window capture from plain rectangles and window numbers. exclusions
 * builds the set of windows to leave out of the capture. tiles splits the window across the
 * displays it overlaps and maps each overlap to display-relative source points and to its scaled
 * place in the output image. The two functions share no state.
 */
#include "CaptureSelection.hpp"

#include <algorithm>
#include <cmath>

#include "Failures.hpp"

namespace mirl::CaptureSelection {

namespace {

bool isUsableWindow(const Rect& frame) {
    bool finite = std::isfinite(frame.x) && std::isfinite(frame.y) && std::isfinite(frame.width) &&
                  std::isfinite(frame.height);
    return finite && frame.width > 0 && frame.height > 0;
}

}  // namespace

std::set<std::uint32_t> exclusions(std::uint32_t target,
                                   const std::vector<std::uint32_t>& appWindows,
                                   const std::vector<std::uint32_t>& overlays) {
    // The check runs before the set is built, so an overlay target fails instead of excluding
    // itself.
    if (std::find(overlays.begin(), overlays.end(), target) != overlays.end()) {
        throw failure::protectedWindow;
    }
    std::set<std::uint32_t> excluded(overlays.begin(), overlays.end());
    for (std::uint32_t window : appWindows) {
        if (window != target) {
            excluded.insert(window);
        }
    }
    return excluded;
}

std::vector<Tile> tiles(const Rect& window, const std::vector<Rect>& displays, std::int64_t width,
                        std::int64_t height) {
    if (!isUsableWindow(window) || width < 1 || height < 1) {
        throw failure::captureBounds;
    }
    // Pixels per point, e.g. an 800-point-wide window captured into 1600 pixels gives sx = 2.
    double sx = static_cast<double>(width) / window.width;
    double sy = static_cast<double>(height) / window.height;
    std::vector<Tile> result;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const Rect& display = displays[i];
        std::optional<Rect> overlap = window.intersection(display);
        // A window that only touches a display along an edge has nothing on it.
        if (!overlap || !(overlap->width > 0) || !(overlap->height > 0)) {
            continue;
        }
        // Example: a window at (0,100) of 800x600 over a display at (0,0) of 1000x400 overlaps at
        // (0,100,800,300). The source is (0,100,800,300). With a 1600x600 output the destination
        // is (0, 700-400 = 300, 1600, 300), the upper half of the bitmap.
        Rect source{overlap->minX() - display.minX(), overlap->minY() - display.minY(),
                    overlap->width, overlap->height};
        // Measuring y from the window's bottom edge turns the top-left screen
        // space into the bottom-left space of the bitmap the tiles are drawn into.
        Rect destination{sx * (overlap->minX() - window.minX()),
                         sy * (window.maxY() - overlap->maxY()), sx * overlap->width,
                         sy * overlap->height};
        // The index is the display's position in the input list, so tiles keep their display even
        // when earlier displays were skipped.
        result.push_back({i, source, destination});
    }
    return result;
}

}  // namespace mirl::CaptureSelection
