/*
 * Reads the window and width choices out of an observation request and turns them into pixel
 * arithmetic. It sizes the image from the window's point size, maps element rectangles into
 * top-left image pixels and secure fields into bottom-left bitmap pixels, and compares frames. The
 * functions share no state and do not depend on each other; bad input raises a `failure` value
 * instead of returning.
 */
#include "ObservationGeometry.hpp"

#include <algorithm>
#include <cmath>

#include "Failures.hpp"

namespace mirl::ObservationGeometry {

std::optional<std::uint32_t> windowNumber(const JSONValue::Object& params) {
    auto found = params.find("windowId");
    if (found == params.end()) {
        return std::nullopt;
    }
    std::optional<double> number = found->second.number();
    // NaN fails every comparison, so `!(*number > 0)` rejects NaN as well as zero and negatives.
    // The `trunc` test rejects fractions such as 3.5. The upper bound keeps the cast in range.
    if (!number || !(*number > 0) || *number > 4'294'967'295.0 || std::trunc(*number) != *number) {
        throw failure::invalidWindowId;
    }
    return static_cast<std::uint32_t>(*number);
}

std::int64_t widthLimit(const JSONValue::Object& params) {
    auto found = params.find("maxWidth");
    if (found == params.end()) {
        return defaultMaxWidth;
    }
    // Only a finite number is checked; anything else (a string, an infinite
    // number) means the default, as an absent key does.
    std::optional<double> number = found->second.number();
    if (!number) {
        return defaultMaxWidth;
    }
    // The range is checked before the cast, so the cast cannot overflow. The `trunc` test rejects
    // a value such as 640.5 even though it lies inside the range.
    if (*number < minMaxWidth || *number > maxMaxWidth || std::trunc(*number) != *number) {
        throw failure::invalidMaxWidth;
    }
    return static_cast<std::int64_t>(*number);
}

// For an 800×600 window with limit 1280: width = trunc(min(1600, 1280)) = 1280 and height =
// trunc(600 × 1280 / 800) = 960. A 100×5000 window gives 200×10000, which fails with
// `captureAspect`.
ImageSize imageSize(const Rect& window, std::int64_t limit) {
    if (!std::isfinite(window.width) || !std::isfinite(window.height) || !(window.width > 0) ||
        !(window.height > 0)) {
        throw failure::captureBounds;
    }
    double width = std::trunc(std::min(2 * window.width, static_cast<double>(limit)));
    // Only a window narrower than half a point gets here, because trunc(2 × 0.3) is 0.
    if (width < 1) {
        throw failure::captureBounds;
    }
    double height = std::trunc(window.height * width / window.width);
    // A very wide, short window can truncate to zero rows, so the height is raised to one.
    if (height < 1) {
        height = 1;
    }
    if (height > maxImageHeight) {
        throw failure::captureAspect;
    }
    return {static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
}

// Each axis scales by image size over window size. An element 100 points right of an 800-point
// window's left edge, in a 1280-pixel image, starts at x = 160.
Rect imagePixels(const Rect& element, const Rect& window, ImageSize size) {
    double w = static_cast<double>(size.width);
    double h = static_cast<double>(size.height);
    return {(element.minX() - window.minX()) / window.width * w,
            (element.minY() - window.minY()) / window.height * h, element.width / window.width * w,
            element.height / window.height * h};
}

// For a 600-point-high window in a 960-pixel image, a field 100 points below the window top and 30
// high spans 160–208 from the top. Its box starts at 960 − 160 − 48 − 3 = 749 from the bottom and
// is 54 pixels high.
Rect redactionBox(const Rect& secure, const Rect& window, ImageSize size) {
    double w = static_cast<double>(size.width);
    double h = static_cast<double>(size.height);
    const double border = redactionBorderPixels;
    // Measured from the bitmap's bottom edge: the field's top in screen space
    // becomes the box's upper edge in the bottom-left bitmap space.
    return {(secure.minX() - window.minX()) / window.width * w - border,
            h - (secure.minY() - window.minY()) / window.height * h -
                secure.height / window.height * h - border,
            secure.width / window.width * w + 2 * border,
            secure.height / window.height * h + 2 * border};
}

// The four deltas are x, y, width and height. With `strict` and a tolerance of 0 nothing ever
// matches; without `strict`, a tolerance of 0 means exact equality.
bool sameFrame(const Rect& a, const Rect& b, double tolerance, bool strict) {
    const double deltas[] = {std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.width - b.width),
                             std::abs(a.height - b.height)};
    return std::all_of(std::begin(deltas), std::end(deltas), [&](double delta) {
        return strict ? delta < tolerance : delta <= tolerance;
    });
}

// The edges of the grown rectangle count as inside.
bool insideGrown(Point point, const Rect& rect, double margin) {
    return point.x >= rect.minX() - margin && point.x <= rect.maxX() + margin &&
           point.y >= rect.minY() - margin && point.y <= rect.maxY() + margin;
}

bool containsRect(const Rect& outer, const Rect& inner) {
    return inner.minX() >= outer.minX() && inner.minY() >= outer.minY() &&
           inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

Point centre(const Rect& rect) {
    return {rect.minX() + rect.width / 2, rect.minY() + rect.height / 2};
}

}  // namespace mirl::ObservationGeometry
