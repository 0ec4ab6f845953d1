#pragma once

// Input arithmetic: how text is split for typing, the points of a drag and
// the bounds of a scroll. Pure functions; safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "Geometry.hpp"

namespace mirl::InputPlanning {

// Splits the text into chunks of at most `size` UTF-16 code units, never
// splitting a surrogate pair unless `size` is 1. Empty for an empty text or
// a size below 1.
std::vector<std::u16string> textChunks(std::string_view text, int size);
std::vector<std::u16string> textChunks(std::u16string_view units, int size);

// The `steps` points of a straight drag from `from` to `to`, without the
// start point and ending exactly at `to`. Empty when `steps` is below 1.
std::vector<Point> dragPoints(Point from, Point to, int steps);

// Fails with "invalid_params" unless both deltas are finite and at most 2000
// in absolute value.
void validateScroll(double deltaX, double deltaY);

inline constexpr double maxScrollDelta = 2000;

}  // namespace mirl::InputPlanning
