#pragma once

// Points and rectangles in doubles, with the top-left-origin conventions of
// global display coordinates. Plain values, no behaviour beyond arithmetic.

#include <algorithm>
#include <optional>

namespace mirl {

struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }

    bool operator==(const Rect&) const = default;

    // The overlap of two rectangles, or nothing when they are disjoint.
    // Rectangles that only share an edge overlap in a zero-width (or
    // zero-height) rectangle, which is returned: callers decide whether a
    // degenerate overlap counts.
    std::optional<Rect> intersection(const Rect& other) const {
        double left = std::max(minX(), other.minX());
        double top = std::max(minY(), other.minY());
        double right = std::min(maxX(), other.maxX());
        double bottom = std::min(maxY(), other.maxY());
        if (!(right >= left) || !(bottom >= top)) {
            return std::nullopt;
        }
        return Rect{left, top, right - left, bottom - top};
    }
};

}  // namespace mirl
