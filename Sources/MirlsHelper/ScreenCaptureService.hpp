#pragma once

// The helper's only way of looking at the screen: whether the console is
// locked, whether an observed window is still the same window (unmoved and,
// when asked, in front), which windows of an app may be observed, which one
// a request means, and a picture of that window alone with every secure
// field blacked out.
//
// Threading: main thread only. The asynchronous operations suspend the
// calling coroutine until the desktop's completion arrives on the main run
// loop. The service keeps no state between calls: each reads the desktop afresh.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleSession.hpp"
#include "ControlLease.hpp"
#include "Geometry.hpp"
#include "Image.hpp"
#include "ObservationGeometry.hpp"
#include "ScreenCapture.hpp"
#include "WindowList.hpp"
#include "Workspace.hpp"

namespace mirl {

class ScreenCaptureService {
  public:
    using PNGEncoder = std::function<std::optional<std::string>(const platform::Image&)>;

    // A PNG of this many bytes or more is refused rather than shrunk.
    static constexpr std::size_t maxPNGBytes = 5'242'880;
    // Window-list options for the cheap "still there" check: on-screen
    // windows only, without desktop elements.
    static constexpr std::uint32_t validateListOptions =
        platform::windowListOnScreenOnly | platform::windowListExcludeDesktopElements;

    ScreenCaptureService(platform::ConsoleSession& console, platform::Workspace& workspace,
                         platform::WindowList& windowList, platform::ScreenCapture& capture);

    // True when the console session is locked or is not on the console.
    bool isLocked();
    // Fails unless the frame's app still runs, its window is on screen at
    // the same place and size, and (with `frontmost`) is the app's and the
    // screen's front window.
    void validate(const Frame& frame, bool frontmost);
    // The app's observable windows: layer 0, wider and taller than 1 point.
    asio::awaitable<std::vector<platform::ShareableWindow>> windows(std::string bundleId);
    // The one window a request means: the given number, or the app's only window.
    asio::awaitable<platform::ShareableWindow> select(std::string bundleId,
                                                      std::optional<std::uint32_t> windowId);
    // The window alone, display by display, composed into one W x H image.
    asio::awaitable<platform::ImageRef> capture(platform::ShareableWindow window,
                                                std::int64_t width, std::int64_t height,
                                                std::vector<std::uint32_t> excludedWindowIDs);
    // Blacks out every secure rectangle (global points) with a 3-pixel
    // border and returns the PNG as Base64 text.
    std::string encode(const platform::Image& image, const platform::ShareableWindow& window,
                       std::int64_t width, std::int64_t height,
                       const std::vector<Rect>& secureBounds);

    // Replaces the PNG encoder, so that tests can reach the size cap exactly.
    void setPNGEncoder(PNGEncoder encoder) { pngEncoder_ = std::move(encoder); }

  private:
    asio::awaitable<platform::ShareableContent> shareableContent();
    // The picture with every secure box filled, drawn into a bitmap
    // (scaling it when its size differs), or copied when it already has the
    // output size.
    static platform::ImageRef redactedDrawing(const platform::Image& image, const Rect& windowFrame,
                                              ObservationGeometry::ImageSize size,
                                              const std::vector<Rect>& secureBounds);
    static platform::ImageRef redactedCopy(const platform::Image& image, const Rect& windowFrame,
                                           ObservationGeometry::ImageSize size,
                                           const std::vector<Rect>& secureBounds);

    platform::ConsoleSession& console_;
    platform::Workspace& workspace_;
    platform::WindowList& windowList_;
    platform::ScreenCapture& capture_;
    PNGEncoder pngEncoder_;
};

}  // namespace mirl
