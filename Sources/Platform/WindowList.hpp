#pragma once

// The window server's list of windows, front to back. Entries are loosely
// typed on purpose: each field may be missing or of an unexpected type, and
// callers check every one before they rely on it.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Geometry.hpp"
#include "Protocol.hpp"

namespace mirl::platform {

// List options, as bit values the window server uses.
enum WindowListOption : std::uint32_t {
    windowListAll = 0,
    windowListOnScreenOnly = 1,
    windowListOnScreenAboveWindow = 2,
    windowListOnScreenBelowWindow = 4,
    windowListIncludingWindow = 8,
    windowListExcludeDesktopElements = 16,
};

inline constexpr std::uint32_t nullWindowID = 0;

// Keys of a bounds dictionary.
inline constexpr std::string_view boundsXKey = "X";
inline constexpr std::string_view boundsYKey = "Y";
inline constexpr std::string_view boundsWidthKey = "Width";
inline constexpr std::string_view boundsHeightKey = "Height";

// One window of the list. A field that is absent is std::nullopt; a present
// field holds whatever value the window server gave.
struct WindowListEntry {
    // Window number (expected: a number).
    std::optional<JSONValue> number;
    // Owning process identifier (expected: a number).
    std::optional<JSONValue> ownerPID;
    // Owner's name (expected: a string).
    std::optional<JSONValue> ownerName;
    // Window title (expected: a string; usually missing without screen recording).
    std::optional<JSONValue> name;
    // Bounds in global display points, top-left origin (expected: an object
    // with "X", "Y", "Width", "Height" numbers).
    std::optional<JSONValue> bounds;
    // Window layer; 0 for normal app windows (expected: a number).
    std::optional<JSONValue> layer;
    // Opacity 0...1 (expected: a number).
    std::optional<JSONValue> alpha;
    // Whether the window is on screen (expected: a Boolean).
    std::optional<JSONValue> isOnscreen;
};

// Converts a bounds dictionary to a rectangle: all four keys must be numbers.
inline std::optional<Rect> rectFromDictionary(const JSONValue& value) {
    auto read = [&](std::string_view key) -> std::optional<double> {
        const JSONValue* member = value.find(key);
        return member ? member->number() : std::nullopt;
    };
    auto x = read(boundsXKey), y = read(boundsYKey);
    auto width = read(boundsWidthKey), height = read(boundsHeightKey);
    if (!x || !y || !width || !height) {
        return std::nullopt;
    }
    return Rect{*x, *y, *width, *height};
}

// A number field read as the unsigned 32-bit value the window server stores:
// only finite, integral values in range convert.
inline std::optional<std::uint32_t> uint32Field(const std::optional<JSONValue>& field) {
    if (!field) {
        return std::nullopt;
    }
    auto value = field->number();
    if (!value || *value < 0 || *value > 4294967295.0 || std::floor(*value) != *value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

inline JSONValue dictionaryFromRect(const Rect& rect) {
    return JSONValue::Object{{std::string(boundsXKey), rect.x},
                             {std::string(boundsYKey), rect.y},
                             {std::string(boundsWidthKey), rect.width},
                             {std::string(boundsHeightKey), rect.height}};
}

// Threading: main thread.
class WindowList {
  public:
    virtual ~WindowList() = default;

    // The windows, front to back, filtered by `options` relative to
    // `relativeTo` (nullWindowID for none). Nothing when the list cannot be read.
    virtual std::optional<std::vector<WindowListEntry>> copyWindowInfo(
        std::uint32_t options, std::uint32_t relativeTo) = 0;
};

}  // namespace mirl::platform
