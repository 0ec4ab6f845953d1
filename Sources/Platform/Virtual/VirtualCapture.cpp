// Shareable content, screenshots of content filters and the owner's view of
// a display, all composed with Cairo from the windows' own pixels.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BuildConstants.hpp"
#include "VirtualDesktop.hpp"
#include "VirtualPanel.hpp"
#include "WindowPainter.hpp"

namespace mirl::platform::virtualdesktop {

namespace {

// Wraps an image as a Cairo source without copying; Cairo only reads it.
cairo_surface_t* sourceFor(const Image& image) {
    // Cairo's API takes a non-const pointer. The surface aliases the image's pixels, so it must be
    // destroyed while the image still lives and before its pixels change.
    auto* data = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels.data()));
    return cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, image.width, image.height,
                                               static_cast<int>(image.bytesPerRow()));
}

// Draws `image` scaled into `destination` (top-left coordinates of `cairo`).
void drawScaled(cairo_t* cairo, const Image& image, const Rect& destination, double alpha) {
    // The destination is clipped, then translated and scaled so that the whole image fills it: an
    // 800×600 image drawn into a 400×300 rectangle is scaled by 0.5 on each axis. PAD extend stops
    // bilinear filtering from fading the edges into transparency.
    cairo_surface_t* source = sourceFor(image);
    cairo_save(cairo);
    cairo_rectangle(cairo, destination.x, destination.y, destination.width, destination.height);
    cairo_clip(cairo);
    cairo_translate(cairo, destination.x, destination.y);
    cairo_scale(cairo, destination.width / image.width, destination.height / image.height);
    cairo_set_source_surface(cairo, source, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cairo);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
    cairo_paint_with_alpha(cairo, alpha);
    cairo_restore(cairo);
    cairo_surface_destroy(source);
}

// A fixed arrow outline in user units with its tip at `at`, filled black and edged in white; it
// follows the context's current scale.
void drawCursor(cairo_t* cairo, Point at) {
    cairo_save(cairo);
    cairo_translate(cairo, at.x, at.y);
    cairo_move_to(cairo, 0, 0);
    cairo_line_to(cairo, 0, 17);
    cairo_line_to(cairo, 4.5, 13);
    cairo_line_to(cairo, 8, 20);
    cairo_line_to(cairo, 10.5, 19);
    cairo_line_to(cairo, 7, 12);
    cairo_line_to(cairo, 12.5, 12);
    cairo_close_path(cairo);
    cairo_set_source_rgb(cairo, 0, 0, 0);
    cairo_fill_preserve(cairo);
    cairo_set_source_rgb(cairo, 1, 1, 1);
    cairo_set_line_width(cairo, 1.2);
    cairo_stroke(cairo);
    cairo_restore(cairo);
}

// Flushed first so that pending drawing reaches the pixel data. Rows are copied one at a time
// because Cairo's stride may exceed the packed row length that Image uses.
ImageRef imageFrom(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    auto image = std::make_shared<Image>();
    image->width = cairo_image_surface_get_width(surface);
    image->height = cairo_image_surface_get_height(surface);
    std::size_t count = static_cast<std::size_t>(image->width) * image->height;
    image->pixels.resize(count);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < image->height; ++y) {
        std::memcpy(image->pixels.data() + static_cast<std::size_t>(y) * image->width,
                    data + static_cast<std::size_t>(y) * stride, image->bytesPerRow());
    }
    return image;
}

}  // namespace

// The cache serves only the same scale while the window is clean; alternating between scales
// repaints every time. The size is rounded up and kept at least 1 pixel, so a width of 100.3 at
// scale 2 gives 201. Painting is done in points, and element frames are made window-relative
// before WindowPainter sees them.
ImageRef VirtualDesktop::windowImage(Window& window, double scale) {
    if (window.cache && !window.dirty && window.cacheScale == scale) {
        return window.cache;
    }
    int width = std::max(1, static_cast<int>(std::ceil(window.frame.width * scale)));
    int height = std::max(1, static_cast<int>(std::ceil(window.frame.height * scale)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cairo = cairo_create(surface);
    cairo_scale(cairo, scale, scale);
    Point origin{window.frame.x, window.frame.y};
    WindowPainter::paint(
        cairo, window,
        [&](int index) {
            Rect frame = elementFrame(window, index);
            return Rect{frame.x - origin.x, frame.y - origin.y, frame.width, frame.height};
        },
        [&](int index) { return elementVisible(window, index); });
    cairo_destroy(cairo);
    // Cleared only after a full paint; model changes set dirty again to invalidate the cache.
    window.cache = imageFrom(surface);
    cairo_surface_destroy(surface);
    window.cacheScale = scale;
    window.dirty = false;
    return window.cache;
}

// The content is built under the lock, while the completion is always posted to main and never
// called inline. Permission is checked before faults; the "empty" fault leaves both content and
// error unset.
void VirtualDesktop::getShareableContent(const ShareableContentOptions& options,
                                         std::function<void(ShareableContentResult)> completion) {
    ShareableContentResult result;
    {
        std::lock_guard lock(mutex_);
        if (!permissions_.screenRecording) {
            result.error = PlatformError("capture", -3801, "The user declined screen recording");
        } else if (faults_.shareableContent == "error") {
            result.error = PlatformError("capture", -3805, "Shareable content is not available");
        } else if (faults_.shareableContent != "empty") {
            ShareableContent content;
            // The helper's own application comes first in the list, identified by helperPid_.
            ShareableApplication helper{helperPid_, std::string(build::helperBundleIdentifier),
                                        "MirlsHelper"};
            content.applications.push_back(helper);
            for (const auto& app : apps_) {
                if (app.running) {
                    content.applications.push_back(
                        ShareableApplication{app.pid, app.scene.bundleId, app.scene.name});
                }
            }
            struct Item {
                int layer;
                ShareableWindow window;
            };
            std::vector<Item> items;
            // Panels are listed regardless of onScreenWindowsOnly; their onScreen flag reports
            // whether they are visible.
            for (VirtualPanel* panel : panelsFrontToBack()) {
                ShareableWindow window;
                window.windowID = panel->windowNumber();
                window.frame = panel->globalFrame();
                window.windowLayer = panel->settings().level;
                window.owningApplication = helper;
                window.onScreen = panel->isVisible();
                items.push_back(Item{window.windowLayer, window});
            }
            for (const auto& source : windows_) {
                if (options.onScreenWindowsOnly && !source->onScreen) {
                    continue;
                }
                ShareableWindow window;
                window.windowID = source->number;
                window.frame = source->frame;
                window.title = source->title;
                window.windowLayer = source->layer;
                window.onScreen = source->onScreen;
                window.active = source->pid == frontmost_;
                if (App* app = appByPid(source->pid)) {
                    window.owningApplication =
                        ShareableApplication{app->pid, app->scene.bundleId, app->scene.name};
                }
                items.push_back(Item{window.windowLayer, window});
            }
            // Sorted by layer descending; being stable, it keeps panels ahead of windows and
            // windows front to back within a layer, so a panel at level 25 precedes every layer-0
            // window.
            std::stable_sort(items.begin(), items.end(),
                             [](const Item& a, const Item& b) { return a.layer > b.layer; });
            for (auto& item : items) {
                content.windows.push_back(std::move(item.window));
            }
            // Pixel width and height are the truncated point size, not multiplied by the display
            // scale.
            for (const auto& display : displays_) {
                content.displays.push_back(ShareableDisplay{
                    display.id, display.frame, static_cast<int>(display.frame.width),
                    static_cast<int>(display.frame.height)});
            }
            result.content = std::move(content);
        }
    }
    postToMain([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    });
}

// The checks run in this order: permission, error fault, empty fault, display, configuration.
// Output must be 1 to 16384 pixels on each side, and the source rectangle must have a positive
// size.
void VirtualDesktop::captureImage(const ContentFilter& filter,
                                  const StreamConfiguration& configuration,
                                  std::function<void(ScreenshotResult)> completion) {
    ScreenshotResult result;
    {
        std::lock_guard lock(mutex_);
        const SceneDisplay* display = nullptr;
        // No break, so the last display with a matching id wins.
        for (const auto& candidate : displays_) {
            if (candidate.id == filter.displayID) {
                display = &candidate;
            }
        }
        const Rect& source = configuration.sourceRect;
        if (!permissions_.screenRecording) {
            result.error = PlatformError("capture", -3801, "The user declined screen recording");
        } else if (faults_.screenshot == "error") {
            result.error = PlatformError("capture", -3805, "The screenshot could not be taken");
        } else if (faults_.screenshot == "empty") {
            // Neither an image nor an error.
        } else if (!display) {
            result.error = PlatformError("capture", -3815, "The display is not available");
        } else if (configuration.width < 1 || configuration.height < 1 ||
                   configuration.width > 16384 || configuration.height > 16384 ||
                   !(source.width > 0) || !(source.height > 0)) {
            result.error = PlatformError("capture", -3802, "Invalid stream configuration");
        } else {
            cairo_surface_t* surface = cairo_image_surface_create(
                CAIRO_FORMAT_ARGB32, configuration.width, configuration.height);
            cairo_t* cairo = cairo_create(surface);
            // Output pixels per point of source: an 800-point-wide source into a width of 1600
            // gives scaleX 2.
            double scaleX = configuration.width / source.width;
            double scaleY = configuration.height / source.height;
            // Nominal resolution paints windows at 1 pixel per point, otherwise at the display's
            // scale; windowImage caches by this scale.
            double backing =
                configuration.captureResolution == CaptureResolution::nominal ? 1 : display->scale;
            auto included = [&](std::uint32_t number) {
                return std::find(filter.includedWindows.begin(), filter.includedWindows.end(),
                                 number) != filter.includedWindows.end();
            };
            // Back to front, so that windows in front cover those behind.
            for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
                Window& window = **it;
                if (!window.onScreen || !included(window.number)) {
                    continue;
                }
                ImageRef pixels = windowImage(window, backing);
                // Global position made relative to the display, then to the source rectangle, then
                // scaled: window x 300 on a display at x 0 with source x 100 and scaleX 2 lands at
                // 400.
                Rect destination{(window.frame.x - display->frame.x - source.x) * scaleX,
                                 (window.frame.y - display->frame.y - source.y) * scaleY,
                                 window.frame.width * scaleX, window.frame.height * scaleY};
                drawScaled(cairo, *pixels, destination, window.alpha);
            }
            // Panels only when included and shareable; the overlay's never are.
            auto panels = panelsFrontToBack();
            for (auto it = panels.rbegin(); it != panels.rend(); ++it) {
                VirtualPanel* panel = *it;
                if (!included(panel->windowNumber()) ||
                    panel->settings().sharingType == SharingType::none || !panel->isVisible()) {
                    continue;
                }
                Rect area = panel->globalFrame();
                cairo_save(cairo);
                cairo_scale(cairo, scaleX, scaleY);
                cairo_translate(cairo, area.x - display->frame.x - source.x,
                                area.y - display->frame.y - source.y);
                // Rendering into a group and painting it once applies the panel's alpha to its
                // whole content, not to each layer separately.
                cairo_push_group(cairo);
                panel->contentLayer()->render(cairo);
                cairo_pop_group_to_source(cairo);
                cairo_paint_with_alpha(cairo, panel->alphaValue());
                cairo_restore(cairo);
            }
            // Drawn in the scaled space, so the cursor grows with the output size.
            if (configuration.showsCursor) {
                cairo_save(cairo);
                cairo_scale(cairo, scaleX, scaleY);
                drawCursor(cairo, Point{pointer_.x - display->frame.x - source.x,
                                        pointer_.y - display->frame.y - source.y});
                cairo_restore(cairo);
            }
            cairo_destroy(cairo);
            result.image = imageFrom(surface);
            cairo_surface_destroy(surface);
        }
    }
    postToMain([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    });
}

// Only reports the permission; no prompt is counted.
bool VirtualDesktop::preflightScreenCaptureAccess() {
    std::lock_guard lock(mutex_);
    return permissions_.screenRecording;
}

// Counts a prompt on every call, even when the permission is already granted, and never changes
// it.
bool VirtualDesktop::requestScreenCaptureAccess() {
    std::lock_guard lock(mutex_);
    ++prompts_["screenRecording"];
    return permissions_.screenRecording;
}

// The owner's view ignores the permission and the capture faults. Scale must lie in (0, 4] and the
// index must name a display, otherwise nullptr. After the translation, drawing uses global points,
// so window frames are used as they stand.
ImageRef VirtualDesktop::snapshot(std::size_t index, double scale) {
    std::lock_guard lock(mutex_);
    if (index >= displays_.size() || !(scale > 0) || scale > 4) {
        return nullptr;
    }
    const SceneDisplay& display = displays_[index];
    int width = static_cast<int>(std::ceil(display.frame.width * scale));
    int height = static_cast<int>(std::ceil(display.frame.height * scale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cairo = cairo_create(surface);
    cairo_scale(cairo, scale, scale);
    cairo_translate(cairo, -display.frame.x, -display.frame.y);
    // Desktop picture: a quiet diagonal gradient, the same on every run.
    cairo_pattern_t* wallpaper = cairo_pattern_create_linear(
        display.frame.x, display.frame.y, display.frame.maxX(), display.frame.maxY());
    cairo_pattern_add_color_stop_rgb(wallpaper, 0, 0.24, 0.33, 0.52);
    cairo_pattern_add_color_stop_rgb(wallpaper, 1, 0.42, 0.3, 0.5);
    cairo_set_source(cairo, wallpaper);
    cairo_rectangle(cairo, display.frame.x, display.frame.y, display.frame.width,
                    display.frame.height);
    cairo_fill(cairo);
    cairo_pattern_destroy(wallpaper);
    // Back to front, and only windows that touch this display, painted at the display's own scale.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        Window& window = **it;
        if (!window.onScreen || !window.frame.intersection(display.frame)) {
            continue;
        }
        ImageRef pixels = windowImage(window, display.scale);
        drawScaled(cairo, *pixels, window.frame, window.alpha);
    }
    // The menu bar names the frontmost app, or Finder when no app matches frontmost_.
    if (display.menuBarHeight > 0) {
        cairo_rectangle(cairo, display.frame.x, display.frame.y, display.frame.width,
                        display.menuBarHeight);
        cairo_set_source_rgba(cairo, 0.96, 0.96, 0.97, 0.92);
        cairo_fill(cairo);
        std::string name = "Finder";
        if (App* app = appByPid(frontmost_)) {
            name = app->scene.name;
        }
        WindowPainter::text(cairo, name, display.frame.x + 16, display.frame.y,
                            display.menuBarHeight, 13, 600, 0.1, 0.1, 0.12);
    }
    // Every visible panel is shown here whatever its sharing type, unlike in captureImage.
    auto panels = panelsFrontToBack();
    for (auto it = panels.rbegin(); it != panels.rend(); ++it) {
        VirtualPanel* panel = *it;
        if (!panel->isVisible()) {
            continue;
        }
        Rect area = panel->globalFrame();
        cairo_save(cairo);
        cairo_translate(cairo, area.x, area.y);
        cairo_push_group(cairo);
        panel->contentLayer()->render(cairo);
        cairo_pop_group_to_source(cairo);
        cairo_paint_with_alpha(cairo, panel->alphaValue());
        cairo_restore(cairo);
    }
    // The lock or other-user shade covers the windows, menu bar and panels; only the cursor, drawn
    // next, stays on top of it.
    if (locked_ || !onConsole_) {
        cairo_rectangle(cairo, display.frame.x, display.frame.y, display.frame.width,
                        display.frame.height);
        cairo_set_source_rgba(cairo, 0.05, 0.05, 0.08, 0.92);
        cairo_fill(cairo);
        WindowPainter::text(cairo, locked_ ? "Locked" : "Another user is active", display.frame.x,
                            display.frame.y, display.frame.height, 28, 600, 1, 1, 1, 1,
                            display.frame.width, true);
    }
    // pointer_ is in global points, which match the translated context directly.
    drawCursor(cairo, pointer_);
    cairo_destroy(cairo);
    ImageRef image = imageFrom(surface);
    cairo_surface_destroy(surface);
    return image;
}

}  // namespace mirl::platform::virtualdesktop
