#include "InputPlanning.hpp"

#include <cmath>

#include "Failures.hpp"
#include "Unicode.hpp"

namespace mirl::InputPlanning {

namespace {

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isScrollDelta(double delta) {
    return std::isfinite(delta) && std::fabs(delta) <= maxScrollDelta;
}

}  // namespace

std::vector<std::u16string> textChunks(std::u16string_view units, int size) {
    std::vector<std::u16string> chunks;
    if (size < 1 || units.empty()) {
        return chunks;
    }
    auto step = static_cast<std::size_t>(size);
    std::size_t start = 0;
    while (start < units.size()) {
        std::size_t uncapped = start + step;
        std::size_t end = std::min(uncapped, units.size());
        bool isLastChunk = uncapped >= units.size();
        // Moving the end back never empties a chunk: it only happens when the
        // chunk holds at least two units.
        if (!isLastChunk && end - start >= 2 && isHighSurrogate(units[end - 1])) {
            --end;
        }
        chunks.emplace_back(units.substr(start, end - start));
        start = end;
    }
    return chunks;
}

std::vector<std::u16string> textChunks(std::string_view text, int size) {
    return textChunks(std::u16string_view(unicode::utf16(text)), size);
}

std::vector<Point> dragPoints(Point from, Point to, int steps) {
    std::vector<Point> points;
    if (steps < 1) {
        return points;
    }
    points.reserve(static_cast<std::size_t>(steps));
    for (int i = 1; i < steps; ++i) {
        double t = static_cast<double>(i) / steps;
        points.push_back({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
    }
    // The interpolation can miss the target by a rounding step (0.7 + (0.1 -
    // 0.7) is not 0.1 in doubles), so the drag ends on the target itself.
    points.push_back(to);
    return points;
}

void validateScroll(double deltaX, double deltaY) {
    if (!isScrollDelta(deltaX) || !isScrollDelta(deltaY)) {
        throw failure::invalidScroll;
    }
}

}  // namespace mirl::InputPlanning
