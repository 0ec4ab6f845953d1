// Capture of the X11 desktop: shareable content from the stacking order and
// the monitors, and screenshots composed from the included windows alone.
// Each window is read from its own off-screen storage (Composite redirection
// of its top-level), so overlapping windows and the overlay's panels cannot
// show through; pixels come over shared memory when the server offers it.

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <cairo.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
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
    WindowCatalogue::Snapshot snapshot = catalogue_->read(
        WindowCatalogue::windows | WindowCatalogue::monitors | WindowCatalogue::activeWindow);
    const std::vector<TopLevel>& windows = snapshot.windows;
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
        window.active = it->client == snapshot.active;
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
    for (const auto& monitor : snapshot.monitors) {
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

std::optional<CaptureWindow> X11Desktop::prepareCapture(const CaptureWindow& target) {
    const TopLevel& window = target.window;
    if (!hasComposite_ || window.helperPanel || redirected_.count(window.frame)) {
        return target;
    }
    XCompositeRedirectWindow(main_, window.frame, CompositeRedirectAutomatic);
    XSync(main_, False);
    redirected_.insert(window.frame);
    std::this_thread::sleep_for(firstRedirectSettle);
    // The application has repainted meanwhile, and may have resized.
    xcb_connection_t* connection = XGetXCBConnection(main_);
    auto client = static_cast<xcb_window_t>(window.client);
    auto geometryCookie = xcb_get_geometry(connection, client);
    auto attributesCookie = xcb_get_window_attributes(connection, client);
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(connection, geometryCookie, nullptr), &std::free);
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(connection, attributesCookie, nullptr), &std::free);
    if (!geometry || !attributes) {
        return std::nullopt;
    }
    CaptureWindow now = target;
    now.window.bounds.width = geometry->width;
    now.window.bounds.height = geometry->height;
    now.depth = geometry->depth;
    now.visual = attributes->visual;
    return now;
}

bool X11Desktop::directVisual(std::uint32_t visual, int depth) {
    if (auto known = directVisuals_.find(visual); known != directVisuals_.end()) {
        return known->second;
    }
    // Pixels that are little-endian 32-bit words 0x??RRGGBB, rows without
    // padding, can be used as they are.
    const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(main_));
    bool direct =
        setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && (depth == 24 || depth == 32);
    bool wordPixels = false;
    for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem;
         xcb_format_next(&format)) {
        if (format.data->depth == depth) {
            wordPixels = format.data->bits_per_pixel == 32 && format.data->scanline_pad == 32;
        }
    }
    bool masks = false;
    for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screen.data); depths.rem;
             xcb_depth_next(&depths)) {
            for (auto type = xcb_depth_visuals_iterator(depths.data); type.rem;
                 xcb_visualtype_next(&type)) {
                if (type.data->visual_id == visual) {
                    masks = type.data->red_mask == 0xFF0000 && type.data->green_mask == 0xFF00 &&
                            type.data->blue_mask == 0xFF;
                }
            }
        }
    }
    direct = direct && wordPixels && masks;
    directVisuals_[visual] = direct;
    return direct;
}

const unsigned char* X11Desktop::readPixels(const CaptureWindow& window, int x, int y, int width,
                                            int height) {
    if (!hasShm_ || !directVisual(window.visual, window.depth)) {
        return nullptr;
    }
    std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (!ensureSharedMemory(bytes)) {
        return nullptr;
    }
    xcb_connection_t* connection = XGetXCBConnection(main_);
    auto cookie = xcb_shm_get_image(
        connection, static_cast<xcb_drawable_t>(window.window.client), static_cast<std::int16_t>(x),
        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
        static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0);
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(connection, cookie, &error);
    std::free(error);
    if (!reply) {
        return nullptr;
    }
    std::free(reply);
    return reinterpret_cast<const unsigned char*>(shmAddress_);
}

bool X11Desktop::ensureSharedMemory(std::size_t bytes) {
    if (shmAddress_ && bytes <= shmSize_) {
        return true;
    }
    releaseSharedMemory();
    xcb_connection_t* connection = XGetXCBConnection(main_);
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (!extension || !extension->present) {
        return false;
    }
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    bool attached = false;
    if (address != reinterpret_cast<void*>(-1)) {
        xcb_shm_seg_t segment = xcb_generate_id(connection);
        xcb_generic_error_t* error = xcb_request_check(
            connection,
            xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id), 0));
        attached = !error;
        std::free(error);
        if (attached) {
            shmId_ = id;
            shmAddress_ = static_cast<char*>(address);
            shmSize_ = bytes;
            shmSegment_ = segment;
        } else {
            shmdt(address);
        }
    }
    // Removed at once: the segment lives until both sides detach.
    shmctl(id, IPC_RMID, nullptr);
    return attached;
}

ImageRef X11Desktop::windowPixels(const CaptureWindow& window, std::string& error) {
    XImage* image = XGetImage(
        main_, window.window.client, 0, 0, static_cast<unsigned>(window.window.bounds.width),
        static_cast<unsigned>(window.window.bounds.height), AllPlanes, ZPixmap);
    if (!image) {
        error = "The window's pixels could not be read";
        return nullptr;
    }
    ImageRef result = imageFromXImage(image, window.depth);
    XDestroyImage(image);
    return result;
}

void X11Desktop::captureImage(const ContentFilter& filter, const StreamConfiguration& configuration,
                              std::function<void(ScreenshotResult)> completion) {
    auto finish = [this, &completion](ScreenshotResult result) {
        asio::post(loop_.context(), [completion = std::move(completion),
                                     result = std::move(result)] { completion(result); });
    };
    WindowCatalogue::CaptureSet set = catalogue_->captureWindows(filter.includedWindows);
    std::optional<Monitor> display;
    for (const auto& monitor : set.monitors) {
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
    auto image = std::make_shared<Image>();
    image->width = width;
    image->height = height;
    image->pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    double scaleX = width / source.width, scaleY = height / source.height;
    double originX = display->frame.x + source.x, originY = display->frame.y + source.y;

    // Drawing happens straight into the image's pixels: Cairo's ARGB32 rows
    // are exactly the image's rows.
    cairo_surface_t* surface = nullptr;
    cairo_t* cairo = nullptr;
    auto canvas = [&] {
        if (!cairo) {
            surface = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(image->pixels.data()), CAIRO_FORMAT_ARGB32, width,
                height, static_cast<int>(image->bytesPerRow()));
            cairo = cairo_create(surface);
        }
        return cairo;
    };
    auto paint = [&](cairo_surface_t* picture, const TopLevel& window) {
        cairo_t* context = canvas();
        cairo_save(context);
        cairo_scale(context, scaleX, scaleY);
        cairo_set_source_surface(context, picture, window.bounds.x - originX,
                                 window.bounds.y - originY);
        cairo_paint(context);
        cairo_restore(context);
    };
    auto whole = [](double value) { return std::floor(value) == value; };
    std::string error;
    for (const CaptureWindow& included : set.windows) {
        CaptureWindow target = included;
        target.window.helperPanel = std::any_of(panels_.begin(), panels_.end(), [&](X11Panel* p) {
            return p->handles(target.window.client);
        });
        if (!target.window.viewable) {
            error = "The window is minimised or hidden";
            break;
        }
        auto prepared = prepareCapture(target);
        if (!prepared) {
            error = "The window is gone";
            break;
        }
        const TopLevel& window = prepared->window;
        int windowWidth = static_cast<int>(window.bounds.width);
        int windowHeight = static_cast<int>(window.bounds.height);
        double left = window.bounds.x - originX, top = window.bounds.y - originY;
        // One window at its own size needs no drawing: its rows are copied
        // into place (what Cairo would give for an unscaled, whole-pixel
        // placement over the empty image).
        bool copyOnly =
            set.windows.size() == 1 && scaleX == 1 && scaleY == 1 && whole(left) && whole(top);
        if (copyOnly) {
            auto visible = Rect{left, top, window.bounds.width, window.bounds.height}.intersection(
                Rect{0, 0, static_cast<double>(width), static_cast<double>(height)});
            if (!visible || visible->width < 1 || visible->height < 1) {
                continue;  // the window lies outside the captured part
            }
            int x = static_cast<int>(visible->x), y = static_cast<int>(visible->y);
            int w = static_cast<int>(visible->width), h = static_cast<int>(visible->height);
            if (const unsigned char* rows = readPixels(*prepared, x - static_cast<int>(left),
                                                       y - static_cast<int>(top), w, h)) {
                std::uint32_t opaque = prepared->depth == 32 ? 0 : 0xFF000000u;
                for (int row = 0; row < h; ++row) {
                    const auto* in = reinterpret_cast<const std::uint32_t*>(
                        rows + static_cast<std::size_t>(row) * static_cast<std::size_t>(w) * 4);
                    std::uint32_t* out =
                        image->pixels.data() + static_cast<std::size_t>(y + row) * width + x;
                    for (int column = 0; column < w; ++column) {
                        out[column] = in[column] | opaque;
                    }
                }
                continue;
            }
        }
        if (const unsigned char* rows = readPixels(*prepared, 0, 0, windowWidth, windowHeight)) {
            // Depth 24 pixels carry no alpha: Cairo's RGB24 reads them as opaque.
            cairo_surface_t* picture = cairo_image_surface_create_for_data(
                const_cast<unsigned char*>(rows),
                prepared->depth == 32 ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, windowWidth,
                windowHeight, windowWidth * 4);
            paint(picture, window);
            cairo_surface_destroy(picture);
            continue;
        }
        ImageRef pixels = windowPixels(*prepared, error);
        if (!pixels) {
            break;
        }
        cairo_surface_t* picture = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels->pixels.data())),
            CAIRO_FORMAT_ARGB32, pixels->width, pixels->height,
            static_cast<int>(pixels->bytesPerRow()));
        paint(picture, window);
        cairo_surface_destroy(picture);
    }
    if (cairo) {
        cairo_destroy(cairo);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
    }
    if (!error.empty()) {
        finish({nullptr, PlatformError("capture", -3801, error)});
        return;
    }
    finish({image, std::nullopt});
}

void X11Desktop::releaseSharedMemory() {
    if (!shmAddress_) {
        return;
    }
    xcb_connection_t* connection = XGetXCBConnection(main_);
    // The server lets go of the segment before it is unmapped here.
    xcb_generic_error_t* error =
        xcb_request_check(connection, xcb_shm_detach_checked(connection, shmSegment_));
    std::free(error);
    shmdt(shmAddress_);
    shmAddress_ = nullptr;
    shmSize_ = 0;
    shmId_ = -1;
}

bool X11Desktop::preflightScreenCaptureAccess() {
    return hasComposite_;
}

bool X11Desktop::requestScreenCaptureAccess() {
    return hasComposite_;
}

}  // namespace mirl::platform::x11
