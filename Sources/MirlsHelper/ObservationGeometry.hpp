#pragma once

// The arithmetic of one observation, free of system calls: which window and
// image size a request asks for, where an element's rectangle lands in the
// image, which box hides a secure field, and when two window frames are the
// same. Pure functions; safe to call from any thread.

#include <cstdint>
#include <optional>

#include "Geometry.hpp"
#include "Protocol.hpp"

namespace mirl::ObservationGeometry {

inline constexpr std::int64_t defaultMaxWidth = 1280;
inline constexpr std::int64_t minMaxWidth = 320;
inline constexpr std::int64_t maxMaxWidth = 1568;
inline constexpr std::int64_t maxImageHeight = 4096;
// Secure fields are blacked out with this many extra pixels on every side.
inline constexpr double redactionBorderPixels = 3;
// A click or drag this close to a secure field (in points) is the owner's.
inline constexpr double secureMarginPoints = 4;

struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const ImageSize&) const = default;
};

// "windowId" when present: a finite integral number from 1 to 2^32 - 1.
// Fails with "invalid_params" / "Invalid window ID" otherwise.
std::optional<std::uint32_t> windowNumber(const JSONValue::Object& params);

// The widest image the request allows: "maxWidth" when it is a finite
// number (an integer from 320 to 1568, else "invalid_params"), 1280 when it
// is absent or not a number.
std::int64_t widthLimit(const JSONValue::Object& params);

// Twice the window's width in points, capped at `limit`, and the height that
// keeps the aspect ratio (at least 1). Fails with "capture_failed" when the
// height would exceed 4096 pixels.
ImageSize imageSize(const Rect& window, std::int64_t limit);

// An element's rectangle (global points) in the image pixels of an
// observation of `window` at `size` (top-left origin).
Rect imagePixels(const Rect& element, const Rect& window, ImageSize size);

// The black box that hides the secure field `secure` (global points) in a
// `size` bitmap of `window`, in bitmap pixels with the origin at the bottom
// left, grown by three pixels on every side.
Rect redactionBox(const Rect& secure, const Rect& window, ImageSize size);

// Whether every edge of `a` lies within `tolerance` of the same edge of `b`:
// `strict` compares with "less than", otherwise with "at most".
bool sameFrame(const Rect& a, const Rect& b, double tolerance, bool strict);

// Whether the point lies inside the rectangle grown by `margin` on every side.
bool insideGrown(Point point, const Rect& rect, double margin);

// Whether `inner` lies entirely inside `outer` (edges may touch).
bool containsRect(const Rect& outer, const Rect& inner);

// The centre of a rectangle.
Point centre(const Rect& rect);

}  // namespace mirl::ObservationGeometry
