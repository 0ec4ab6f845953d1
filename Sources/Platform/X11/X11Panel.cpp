/*
 * Puts an overlay panel on screen as an override-redirect X window whose pixels come from a layer
 * tree rendered with cairo into an ARGB image and copied in with XPutImage. The constructor picks
 * a 32-bit visual when a compositing manager owns the screen's selection; otherwise redraw cuts
 * the window to the drawn pixels with a one-bit bounding mask. Frames are kept bottom-left based
 * and flipped against the first screen's height whenever they reach X, and pointer positions are
 * flipped back the same way. Drawing happens only between orderFrontRegardless and orderOut, while
 * a timer redraws whenever the tree's summary string has changed.
 */
#include "X11Panel.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "MainRunLoop.hpp"
#include "X11Desktop.hpp"
#include "X11Support.hpp"

namespace mirl::platform::x11 {

namespace {

// Layers animate by recording; the window is repainted this often while shown
// so that content the overlay changes without telling (text, colours) appears.
constexpr double repaintSeconds = 0.25;

// A summary of everything in a layer tree that changes its pixels, so that a
// repaint tick with nothing new costs one walk instead of a full upload.
void summarise(const Layer& layer, std::string& out) {
    // Each layer adds ten comma-separated fields ended by ';'. A visible 10x20 layer at the origin
    // with opacity 1, no offset, no radius, no pending display and no children adds
    // "0,0,10,20,1,0,0,0,0,0;".
    Rect frame = layer.frame();
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%g,%g,%g,%g,%g,%d,%g,%g,%d,%d;", frame.x, frame.y,
                  frame.width, frame.height, layer.opacity(), layer.hidden() ? 1 : 0,
                  layer.translationY(), layer.cornerRadius(), layer.needsDisplay() ? 1 : 0,
                  static_cast<int>(layer.sublayers().size()));
    out += buffer;
    // Children follow their parent depth-first, and each parent's child count is in its own entry,
    // so the same values nested differently still give a different string.
    for (const auto& sublayer : layer.sublayers()) {
        summarise(*sublayer, out);
    }
}

// The first screen serves as the main one; its height is what flips the panel's bottom-left based
// rects to X's top-left origin and back, and with no screens the height is 0.
double mainScreenHeight(X11Desktop& desktop) {
    auto screens = desktop.screens();
    return screens.empty() ? 0 : screens.front().frame.height;
}

}  // namespace

X11Panel::X11Panel(X11Desktop& desktop, const Rect& contentRect)
    : desktop_(&desktop), frame_(contentRect) {
    Display* display = desktop.main_;
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    // Translucency needs a compositing manager; without one a 32-bit window's
    // transparent pixels come out black.
    Atom compositor =
        XInternAtom(display, ("_NET_WM_CM_S" + std::to_string(screen)).c_str(), False);
    // argb_ needs both a compositor selection owner and a 32-bit TrueColor visual; when either is
    // missing the window uses the default visual and depth.
    XVisualInfo info{};
    argb_ = XGetSelectionOwner(display, compositor) != 0 &&
            XMatchVisualInfo(display, screen, 32, TrueColor, &info);
    XSetWindowAttributes attributes{};
    // Override-redirect keeps the window manager from decorating, placing or restacking the
    // window.
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            EnterWindowMask | LeaveWindowMask;
    unsigned long mask = CWOverrideRedirect | CWEventMask | CWBackPixel | CWBorderPixel;
    // Background and border pixels are set explicitly because a window whose visual differs from
    // its parent's must be given a border pixel and a matching colormap, or XCreateWindow fails
    // with BadMatch.
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    Visual* visual = DefaultVisual(display, screen);
    if (argb_) {
        depth_ = 32;
        visual = info.visual;
        colormap_ = XCreateColormap(display, root, visual, AllocNone);
        attributes.colormap = colormap_;
        mask |= CWColormap;
    } else {
        depth_ = DefaultDepth(display, screen);
    }
    visual_ = visual;
    double height = mainScreenHeight(desktop);
    Rect topLeft = flippedRect(frame_, height);
    // Sizes are floored at 1 because X rejects windows of zero width or height.
    window_ = XCreateWindow(display, root, static_cast<int>(topLeft.x), static_cast<int>(topLeft.y),
                            static_cast<unsigned>(std::max(1.0, topLeft.width)),
                            static_cast<unsigned>(std::max(1.0, topLeft.height)), 0, depth_,
                            InputOutput, visual, mask, &attributes);
    // The tag property goes on at creation with level 0, so the window is marked before it is
    // first mapped; configure rewrites the value.
    unsigned long level = 0;
    XChangeProperty(display, window_, XInternAtom(display, panelTagName, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&level), 1);
    XStoreName(display, window_, "Mirl overlay");
    layer_ = Layer::create(desktop.loop_.context());
    // The content layer uses the window's own coordinates, so its origin stays at 0,0 and only its
    // size follows frame_.
    layer_->setFrame(Rect{0, 0, frame_.width, frame_.height});
    // Registered with the desktop so its event dispatch can reach this panel; the destructor
    // removes it again.
    desktop.panels_.push_back(this);
    XFlush(display);
}

X11Panel::~X11Panel() {
    // The repeating timer captures this, so it is stopped before anything else is torn down.
    repaint_.reset();
    // After detach the destructor leaves the desktop's panel list and the X connection alone.
    if (!desktop_) {
        return;
    }
    auto& panels = desktop_->panels_;
    panels.erase(std::remove(panels.begin(), panels.end(), this), panels.end());
    Display* display = desktop_->main_;
    XDestroyWindow(display, window_);
    if (colormap_) {
        XFreeColormap(display, colormap_);
    }
    XFlush(display);
}

void X11Panel::configure(const PanelSettings& settings) {
    // Settings are stored even when detached, so settings() still returns them.
    settings_ = settings;
    if (!desktop_) {
        return;
    }
    Display* display = desktop_->main_;
    // The level is written as an unsigned CARDINAL, so a negative level is stored as 0.
    unsigned long level = static_cast<unsigned long>(std::max(0, settings.level));
    XChangeProperty(display, window_, XInternAtom(display, panelTagName, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&level), 1);
    applyInputShape();
    XFlush(display);
}

// Dereferences desktop_ without a check, so it must only be reached while the panel is attached,
// as configure and redraw ensure.
void X11Panel::applyInputShape() {
    Display* display = desktop_->main_;
    if (settings_.ignoresMouseEvents) {
        // An input region of zero rectangles makes every click fall through to the windows below.
        XShapeCombineRectangles(display, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        return;
    }
    // Setting the input shape from no pixmap drops it, so the whole window takes input again.
    XShapeCombineMask(display, window_, ShapeInput, 0, 0, 0, ShapeSet);
}

void X11Panel::applyGeometry() {
    if (!desktop_) {
        return;
    }
    Rect topLeft = flippedRect(frame_, mainScreenHeight(*desktop_));
    XMoveResizeWindow(desktop_->main_, window_, static_cast<int>(topLeft.x),
                      static_cast<int>(topLeft.y),
                      static_cast<unsigned>(std::max(1.0, topLeft.width)),
                      static_cast<unsigned>(std::max(1.0, topLeft.height)));
    // The content layer is resized along with the window, keeping its origin at 0,0.
    layer_->setFrame(Rect{0, 0, frame_.width, frame_.height});
}

void X11Panel::setFrame(const Rect& frame, std::optional<AnimationTiming> animation) {
    // With no timing given, the desktop's default timing, if any, is used instead.
    if (!animation && desktop_ && desktop_->animationTiming_) {
        animation = desktop_->animationTiming_;
    }
    if (animation) {
        // The animation is only logged, from the old frame to the new one, for animationLog; the
        // window itself jumps to the new frame at once.
        animations_.push_back(PanelAnimation::ofFrame(frame_, frame, *animation));
    }
    frame_ = frame;
    applyGeometry();
    redraw();
}

void X11Panel::setAlphaValue(double alpha, std::optional<AnimationTiming> animation) {
    if (!animation && desktop_ && desktop_->animationTiming_) {
        animation = desktop_->animationTiming_;
    }
    if (animation) {
        animations_.push_back(PanelAnimation::ofAlpha(alpha_, alpha, *animation));
    }
    // Stored clamped: 1.5 becomes 1 and -0.2 becomes 0.
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    redraw();
}

void X11Panel::orderFrontRegardless() {
    if (!desktop_) {
        return;
    }
    // visible_ must be set before redraw, which draws nothing while the panel is hidden.
    visible_ = true;
    XMapRaised(desktop_->main_, window_);
    redraw();
    // Only one timer is kept, so calling this again does not add more ticks.
    if (!repaint_) {
        repaint_ = RunLoopTimer::schedule(desktop_->loop_.context(), repaintSeconds, true, [this] {
            std::string summary;
            // Each tick rebuilds the summary and redraws only when it differs from the one taken
            // at the last draw, so an unchanged tree costs a walk and no upload.
            summarise(*layer_, summary);
            if (summary != drawnSummary_) {
                redraw();
            }
        });
    }
}

void X11Panel::orderOut() {
    // Clearing visible_ makes any later redraw, from an Expose or elsewhere, do nothing until the
    // panel is shown again.
    visible_ = false;
    repaint_.reset();
    if (desktop_) {
        XUnmapWindow(desktop_->main_, window_);
        XFlush(desktop_->main_);
    }
}

std::optional<Screen> X11Panel::screen() const {
    if (!desktop_) {
        return std::nullopt;
    }
    // The screen with the largest overlap wins; the strict comparison keeps the earlier screen on
    // a tie, and a panel overlapping no screen gets nullopt.
    std::optional<Screen> best;
    double bestArea = 0;
    for (const auto& screen : desktop_->screens()) {
        auto overlap = screen.frame.intersection(frame_);
        double area = overlap ? overlap->width * overlap->height : 0;
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best;
}

void X11Panel::redraw() {
    if (!desktop_ || !visible_) {
        return;
    }
    // The image is never smaller than 1x1, matching the window's own minimum.
    int width = static_cast<int>(std::max(1.0, frame_.width));
    int height = static_cast<int>(std::max(1.0, frame_.height));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cairo = cairo_create(surface);
    // Rendering into a group and painting it once with alpha_ fades the whole tree as one image
    // rather than each layer on its own.
    cairo_push_group(cairo);
    layer_->render(cairo);
    drawnSummary_.clear();
    // The summary is taken right after rendering, so the timer compares against the tree as it
    // stood when drawn.
    summarise(*layer_, drawnSummary_);
    cairo_pop_group_to_source(cairo);
    cairo_paint_with_alpha(cairo, alpha_);
    cairo_destroy(cairo);
    // Flushed so that all of cairo's drawing is in the buffer before its bytes are read directly
    // below.
    cairo_surface_flush(surface);
    auto* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    Display* display = desktop_->main_;
    if (!argb_) {
        // Without translucency the window takes the shape of what was drawn.
        std::vector<unsigned char> bits(static_cast<std::size_t>((width + 7) / 8) * height);
        for (int y = 0; y < height; ++y) {
            auto* row =
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < width; ++x) {
                // A cairo ARGB32 pixel keeps alpha in its top byte; alpha above 0x20 counts as
                // part of the window, and the bit goes in least-significant-first order, so x = 9
                // sets bit 1 of the row's second byte.
                if ((row[x] >> 24) > 0x20) {
                    bits[static_cast<std::size_t>(y) * ((width + 7) / 8) + x / 8] |=
                        static_cast<unsigned char>(1u << (x % 8));
                }
            }
        }
        Pixmap mask =
            XCreateBitmapFromData(display, window_, reinterpret_cast<char*>(bits.data()),
                                  static_cast<unsigned>(width), static_cast<unsigned>(height));
        // Pixels outside the bounding mask are cut out of the window entirely, which stands in for
        // transparency when there is no compositor.
        XShapeCombineMask(display, window_, ShapeBounding, 0, 0, mask, ShapeSet);
        XFreePixmap(display, mask);
        // The input shape is set again each time the bounding mask is replaced.
        applyInputShape();
    }
    // The XImage wraps cairo's buffer in place, with cairo's stride as its bytes per line.
    XImage* image =
        XCreateImage(display, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap,
                     0, reinterpret_cast<char*>(data), static_cast<unsigned>(width),
                     static_cast<unsigned>(height), 32, stride);
    if (image) {
        GC gc = XCreateGC(display, window_, 0, nullptr);
        XPutImage(display, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        XFreeGC(display, gc);
        // XDestroyImage would also free the pixel data, which belongs to the cairo surface
        // destroyed below, so the pointer is cleared first.
        image->data = nullptr;
        XDestroyImage(image);
    }
    cairo_surface_destroy(surface);
    XFlush(display);
}

void X11Panel::handleEvent(_XEvent* event) {
    if (event->type == Expose) {
        // A count of 0 marks the last Expose in a batch, so a batch of exposed areas costs one
        // redraw.
        if (event->xexpose.count == 0) {
            redraw();
        }
        return;
    }
    // Mouse events are dropped when no handler is set or the settings ignore the mouse.
    if (!mouseHandler_ || settings_.ignoresMouseEvents) {
        return;
    }
    PanelMouseEvent mouse;
    int x = 0, y = 0, rootX = 0, rootY = 0;
    switch (event->type) {
        case ButtonPress:
        case ButtonRelease:
            // Only buttons 1 and 3 are reported; 3 sets rightButton, and any other button, such as
            // the wheel, is ignored.
            if (event->xbutton.button != 1 && event->xbutton.button != 3) {
                return;
            }
            mouse.kind = event->type == ButtonPress ? PanelMouseEvent::Kind::down
                                                    : PanelMouseEvent::Kind::up;
            mouse.rightButton = event->xbutton.button == 3;
            x = event->xbutton.x;
            y = event->xbutton.y;
            rootX = event->xbutton.x_root;
            rootY = event->xbutton.y_root;
            break;
        case MotionNotify:
            // Motion while button 1 or 3 is held is reported as dragged, otherwise as moved.
            mouse.kind = (event->xmotion.state & (Button1Mask | Button3Mask))
                             ? PanelMouseEvent::Kind::dragged
                             : PanelMouseEvent::Kind::moved;
            x = event->xmotion.x;
            y = event->xmotion.y;
            rootX = event->xmotion.x_root;
            rootY = event->xmotion.y_root;
            break;
        case EnterNotify:
        case LeaveNotify:
            mouse.kind = event->type == EnterNotify ? PanelMouseEvent::Kind::entered
                                                    : PanelMouseEvent::Kind::exited;
            x = event->xcrossing.x;
            y = event->xcrossing.y;
            rootX = event->xcrossing.x_root;
            rootY = event->xcrossing.y_root;
            break;
        default:
            return;
    }
    mouse.location = Point{static_cast<double>(x), static_cast<double>(y)};
    double height = desktop_ ? mainScreenHeight(*desktop_) : 0;
    // The window-relative location keeps X's top-left origin, while the screen location is
    // flipped: with a 1080-pixel first screen, rootY 80 becomes 1000. A detached panel flips
    // against 0.
    mouse.screenLocation = Point{static_cast<double>(rootX), height - rootY};
    mouseHandler_(mouse);
}

}  // namespace mirl::platform::x11
