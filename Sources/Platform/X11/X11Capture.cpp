// Capture of the X11 desktop: shareable content from the stacking order and
// the monitors, and screenshots composed from the included windows alone.
// Each window is read from its own off-screen storage (Composite redirection
// of its top-level), so overlapping windows and the overlay's panels cannot
// show through; pixels come over shared memory when the server offers it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <cairo.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "MainRunLoop.hpp"
#include "X11Desktop.hpp"
#include "X11Panel.hpp"
#include "X11Support.hpp"

namespace mirl::platform::x11 {

namespace {

// After a window is first redirected, its application repaints the parts that
// were covered; this is how long a capture waits for that, once per window.
constexpr auto firstRedirectSettle = std::chrono::milliseconds(150);

ImageRef imageFromXImage(XImage* image, int depth) {
    auto result = std::make_shared<Image>();
    result->width = image->width;
    result->height = image->height;
    result->pixels.resize(static_cast<std::size_t>(image->width) *
                          static_cast<std::size_t>(image->height));
    bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                  image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                  image->blue_mask == 0xFF;
    for (int y = 0; y < image->height; ++y) {
        std::uint32_t* out = result->pixels.data() + static_cast<std::size_t>(y) * image->width;
        if (direct) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(
                image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
            if (depth == 32) {
                std::memcpy(out, row, static_cast<std::size_t>(image->width) * 4);
            } else {
                for (int x = 0; x < image->width; ++x) {
                    out[x] = 0xFF000000u | (row[x] & 0xFFFFFFu);
                }
            }
            continue;
        }
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            out[x] = 0xFF000000u | static_cast<std::uint32_t>(pixel & 0xFFFFFF);
        }
    }
    return result;
}

}  // namespace

void X11Desktop::getShareableContent(const ShareableContentOptions& options,
                                     std::function<void(ShareableContentResult)> completion) {
    ShareableContent content;
    std::vector<TopLevel> windows = topLevels();
    unsigned long active = activeWindow();
    std::map<pid_t, ShareableApplication> apps;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (options.onScreenWindowsOnly && !it->viewable) {
            continue;
        }
        ShareableWindow window;
        window.windowID = static_cast<std::uint32_t>(it->client);
        window.frame = it->bounds;
        window.title = it->title;
        window.windowLayer = it->layer;
        window.onScreen = it->viewable;
        window.active = it->client == active;
        if (it->pid > 0) {
            if (!apps.count(it->pid)) {
                ShareableApplication app;
                app.processID = it->pid;
                if (it->helperPanel) {
                    app.bundleIdentifier = "mirl-helper";
                    app.applicationName = "Mirl Helper";
                } else if (!it->className.empty()) {
                    app.bundleIdentifier = bundleIdentifierFor(it->className);
                    app.applicationName = it->className;
                }
                apps[it->pid] = app;
            }
            window.owningApplication = apps[it->pid];
        }
        content.windows.push_back(std::move(window));
    }
    for (const auto& monitor : monitors()) {
        content.displays.push_back(ShareableDisplay{monitor.id, monitor.frame,
                                                    static_cast<int>(monitor.frame.width),
                                                    static_cast<int>(monitor.frame.height)});
    }
    for (auto& [pid, app] : apps) {
        content.applications.push_back(app);
    }
    ShareableContentResult result;
    result.content = std::move(content);
    asio::post(loop_.context(), [completion = std::move(completion), result = std::move(result)] {
        completion(result);
    });
}

ImageRef X11Desktop::windowPixels(const TopLevel& window, std::string& error) {
    if (!window.viewable) {
        error = "The window is minimised or hidden";
        return nullptr;
    }
    ErrorTrap trap(main_);
    if (hasComposite_ && !window.helperPanel && !redirected_.count(window.frame)) {
        XCompositeRedirectWindow(main_, window.frame, CompositeRedirectAutomatic);
        XSync(main_, False);
        redirected_.insert(window.frame);
        std::this_thread::sleep_for(firstRedirectSettle);
    }
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(main_, window.client, &attributes)) {
        error = "The window is gone";
        return nullptr;
    }
    int width = attributes.width, height = attributes.height;
    std::size_t needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (hasShm_ && attributes.depth >= 24 && needed > shmSize_) {
        releaseSharedMemory();
        int id = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
        void* address = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (address != reinterpret_cast<void*>(-1)) {
            XShmSegmentInfo segment{};
            segment.shmid = id;
            segment.shmaddr = static_cast<char*>(address);
            segment.readOnly = False;
            if (XShmAttach(main_, &segment)) {
                XSync(main_, False);
                shmId_ = id;
                shmAddress_ = segment.shmaddr;
                shmSize_ = needed;
                shmSegment_ = segment.shmseg;
            } else {
                shmdt(address);
            }
        }
        if (id >= 0) {
            // Removed at once: the segment lives until both sides detach.
            shmctl(id, IPC_RMID, nullptr);
        }
    }
    if (shmAddress_ && needed <= shmSize_ && attributes.depth >= 24) {
        XShmSegmentInfo segment{};
        segment.shmseg = shmSegment_;
        segment.shmid = shmId_;
        segment.shmaddr = shmAddress_;
        segment.readOnly = False;
        XImage* image = XShmCreateImage(
            main_, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, shmAddress_,
            &segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (image) {
            ImageRef result;
            if (static_cast<std::size_t>(image->bytes_per_line) * height <= shmSize_ &&
                XShmGetImage(main_, window.client, image, 0, 0, AllPlanes)) {
                result = imageFromXImage(image, attributes.depth);
            }
            image->data = nullptr;
            XDestroyImage(image);
            if (result) {
                return result;
            }
        }
    }
    XImage* image = XGetImage(main_, window.client, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) {
        error = "The window's pixels could not be read";
        return nullptr;
    }
    ImageRef result = imageFromXImage(image, attributes.depth);
    XDestroyImage(image);
    return result;
}

void X11Desktop::captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                              std::function<void(ScreenshotResult)> completion) {
    auto finish = [this, &completion](ScreenshotResult result) {
        asio::post(loop_.context(), [completion = std::move(completion),
                                     result = std::move(result)] { completion(result); });
    };
    std::optional<Monitor> display;
    for (const auto& monitor : monitors()) {
        if (monitor.id == filter.displayID) {
            display = monitor;
        }
    }
    if (!display) {
        finish({nullptr, PlatformError("capture", -3815, "The display is not available")});
        return;
    }
    int width = configuration.width, height = configuration.height;
    const Rect& source = configuration.sourceRect;
    if (width < 1 || height < 1 || width > 16384 || height > 16384 || !(source.width > 0) ||
        !(source.height > 0)) {
        finish({nullptr, PlatformError("capture", -3802, "Invalid capture configuration")});
        return;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        finish({nullptr, PlatformError("capture", -3805, "Could not allocate the capture")});
        return;
    }
    cairo_t* cairo = cairo_create(surface);
    double scaleX = width / source.width, scaleY = height / source.height;
    double originX = display->frame.x + source.x, originY = display->frame.y + source.y;
    std::string error;
    for (const auto& window : includedWindows(filter.includedWindows)) {
        ImageRef pixels = windowPixels(window, error);
        if (!pixels) {
            break;
        }
        cairo_surface_t* picture = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels->pixels.data())),
            CAIRO_FORMAT_ARGB32, pixels->width, pixels->height,
            static_cast<int>(pixels->bytesPerRow()));
        cairo_save(cairo);
        cairo_scale(cairo, scaleX, scaleY);
        cairo_set_source_surface(cairo, picture, window.bounds.x - originX,
                                 window.bounds.y - originY);
        cairo_paint(cairo);
        cairo_restore(cairo);
        cairo_surface_destroy(picture);
    }
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
    if (!error.empty()) {
        cairo_surface_destroy(surface);
        finish({nullptr, PlatformError("capture", -3801, error)});
        return;
    }
    auto image = std::make_shared<Image>();
    image->width = width;
    image->height = height;
    image->pixels.resize(static_cast<std::size_t>(width) * height);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        std::memcpy(image->pixels.data() + static_cast<std::size_t>(y) * width,
                    data + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(width) * 4);
    }
    cairo_surface_destroy(surface);
    finish({image, std::nullopt});
}

void X11Desktop::releaseSharedMemory() {
    if (!shmAddress_) {
        return;
    }
    XShmSegmentInfo segment{};
    segment.shmseg = shmSegment_;
    segment.shmid = shmId_;
    segment.shmaddr = shmAddress_;
    XShmDetach(main_, &segment);
    XSync(main_, False);
    shmdt(shmAddress_);
    shmAddress_ = nullptr;
    shmSize_ = 0;
    shmId_ = -1;
}

std::vector<TopLevel> X11Desktop::includedWindows(const std::vector<std::uint32_t>& clients) {
    std::vector<TopLevel> result;
    ErrorTrap trap(main_);
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(main_, root_, &rootReturn, &parent, &children, &count)) {
        return result;
    }
    std::vector<std::pair<unsigned int, TopLevel>> found;
    for (std::uint32_t client : clients) {
        // The root's child that holds the client is its frame.
        Window frame = client;
        for (int depth = 0; depth < 8; ++depth) {
            Window r = 0, up = 0;
            Window* kids = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(main_, frame, &r, &up, &kids, &n)) {
                frame = 0;
                break;
            }
            if (kids) {
                XFree(kids);
            }
            if (up == root_ || up == 0) {
                break;
            }
            frame = up;
        }
        XWindowAttributes frameAttributes{}, clientAttributes{};
        if (!frame || !XGetWindowAttributes(main_, frame, &frameAttributes) ||
            !XGetWindowAttributes(main_, client, &clientAttributes)) {
            continue;
        }
        TopLevel window;
        window.client = client;
        window.frame = frame;
        window.viewable =
            frameAttributes.map_state == IsViewable && clientAttributes.map_state == IsViewable;
        window.helperPanel = std::any_of(panels_.begin(), panels_.end(),
                                         [&](X11Panel* panel) { return panel->handles(client); });
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(main_, client, root_, 0, 0, &x, &y, &child);
        window.bounds = Rect{static_cast<double>(x), static_cast<double>(y),
                             static_cast<double>(clientAttributes.width),
                             static_cast<double>(clientAttributes.height)};
        unsigned int rank = count;
        for (unsigned int i = 0; i < count; ++i) {
            if (children[i] == frame) {
                rank = i;
            }
        }
        found.emplace_back(rank, window);
    }
    if (children) {
        XFree(children);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [rank, window] : found) {
        result.push_back(window);
    }
    return result;
}

bool X11Desktop::preflightScreenCaptureAccess() {
    return hasComposite_;
}

bool X11Desktop::requestScreenCaptureAccess() {
    return hasComposite_;
}

}  // namespace mirl::platform::x11
