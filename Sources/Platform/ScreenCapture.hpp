#pragma once

// Shareable content (the windows and displays that may be captured) and
// one-shot screenshots of a content filter.
//
// Coordinates: every frame is in global display points, origin at the top
// left of the main display, y growing downwards. A display's own point space
// (used by StreamConfiguration::sourceRect) has its origin at that display's
// top-left corner.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Geometry.hpp"
#include "Image.hpp"
#include "PlatformError.hpp"

namespace mirl::platform {

struct ShareableApplication {
    pid_t processID = 0;
    std::string bundleIdentifier;  // may be empty
    std::string applicationName;

    bool operator==(const ShareableApplication&) const = default;
};

struct ShareableWindow {
    std::uint32_t windowID = 0;
    Rect frame;
    std::optional<std::string> title;
    int windowLayer = 0;
    // Absent for windows that no application owns.
    std::optional<ShareableApplication> owningApplication;
    bool onScreen = true;
    bool active = false;

    bool operator==(const ShareableWindow&) const = default;
};

struct ShareableDisplay {
    std::uint32_t displayID = 0;
    Rect frame;      // points
    int width = 0;   // points
    int height = 0;  // points

    bool operator==(const ShareableDisplay&) const = default;
};

struct ShareableContent {
    // Front to back.
    std::vector<ShareableWindow> windows;
    // In the system's display order.
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableApplication> applications;
};

struct ShareableContentOptions {
    bool excludeDesktopWindows = true;
    bool onScreenWindowsOnly = true;
};

// Completion of a content request: content, an error, or (a fault the caller
// must handle) neither.
struct ShareableContentResult {
    std::optional<ShareableContent> content;
    std::optional<PlatformError> error;
};

// One display, showing only the listed windows over transparent black.
struct ContentFilter {
    std::uint32_t displayID = 0;
    std::vector<std::uint32_t> includedWindows;
    bool includeMenuBar = true;
};

enum class CaptureResolution { automatic = 0, best = 1, nominal = 2 };

struct StreamConfiguration {
    // The part of the display to capture, in the display's own points.
    Rect sourceRect;
    // Output size in pixels.
    int width = 0;
    int height = 0;
    bool showsCursor = true;
    // Scale the source to fill the output (aspect kept by the caller's sizes).
    bool scalesToFit = true;
    CaptureResolution captureResolution = CaptureResolution::automatic;
    bool includeChildWindows = true;
};

// Completion of a screenshot: an image of exactly width x height pixels, an
// error, or neither.
struct ScreenshotResult {
    ImageRef image;
    std::optional<PlatformError> error;
};

// Threading: main thread. Completions run on the main run loop, always after
// the call that started them has returned.
class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;

    virtual void getShareableContent(const ShareableContentOptions& options,
                                     std::function<void(ShareableContentResult)> completion) = 0;
    // Composes only the filter's included windows, back to front, from the
    // source rectangle of the filter's display, scaled to the output size.
    // Windows not in the filter (other apps, overlay panels) never appear.
    virtual void captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                              std::function<void(ScreenshotResult)> completion) = 0;

    // Whether screen capture is allowed, without asking.
    virtual bool preflightScreenCaptureAccess() = 0;
    // Asks the owner (a system prompt); answers the current state.
    virtual bool requestScreenCaptureAccess() = 0;
    // Whether the system has a prompt for that access at all.
    virtual bool hasScreenCaptureAccessPrompt() const { return true; }
};

}  // namespace mirl::platform
