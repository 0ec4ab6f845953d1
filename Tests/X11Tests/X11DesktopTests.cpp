// The X11 desktop against a private X session: displays, the window list in
// stacking order, capture of one window alone, the AT-SPI tree with the
// password field as a secure element, XTest input that arrives exactly, the
// owner's input told apart from the helper's, the stop hot key and the lock
// signals.

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "DesktopFactory.hpp"
#include "Failures.hpp"
#include "Geometry.hpp"
#include "MainRunLoop.hpp"
#include "PNGEncoder.hpp"
#include "PermissionController.hpp"
#include "X11/WindowCatalogue.hpp"
#include "X11/X11Desktop.hpp"
#include "X11Session.hpp"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirl::x11test {
namespace {

using namespace mirl::platform;
using mirl::platform::x11::X11Desktop;

// The one session shared by every test in this file: created by the environment before the first
// test and deleted after the last. Tests read its display, process ids and output through it.
X11Session* session = nullptr;

// The global environment that starts and stops the private X session around the whole test run.
class SessionEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        session = new X11Session();
        // The environment variables are exported only for a usable session, so desktops created
        // later in this process connect to the private display, bus and configuration directory.
        if (session->skipReason.empty() && session->failure.empty()) {
            ::setenv("DISPLAY", session->display.c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", session->busAddress.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", session->directory.c_str(), 1);
        }
    }
    // Deleting the session ends it after all tests, and the pointer is cleared so nothing reads a
    // freed session.
    void TearDown() override {
        delete session;
        session = nullptr;
    }
};

// Registration happens during static initialisation so the environment is in place before any test
// runs; gtest owns the environment object, and the variable only forces the call.
const auto* registered = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

class X11DesktopTest : public ::testing::Test {
  protected:
    // A skip reason skips every test, while a recorded failure fails each test with its message.
    // Otherwise every test gets a fresh X11Desktop driven by the fixture's own loop.
    void SetUp() override {
        if (!session->skipReason.empty()) {
            GTEST_SKIP() << session->skipReason;
        }
        ASSERT_TRUE(session->failure.empty()) << session->failure;
        desktop = std::make_unique<X11Desktop>(loop);
    }
    // The desktop is dropped at the end of each test, so observers, taps and panels it owns do not
    // reach into the next test.
    void TearDown() override { desktop.reset(); }

    // Runs the main loop until `condition` holds (generous time-out).
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 30) {
        // The deadline is fixed once, so a condition that never holds gives up after `seconds` in
        // total, 30 by default.
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            // The loop runs in 20 ms slices so the desktop's asynchronous callbacks can fire, and
            // the condition is checked again between slices.
            loop.context().run_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Looks for an exact line among everything the test app has printed so far.
    bool appSaid(const std::string& line) {
        auto lines = session->appLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Returns the first printed line that starts with `prefix`; rfind from position 0 only tests
    // the start. `found`, when given, receives the whole line so callers can parse the numbers
    // after the prefix.
    bool appSaidPrefix(const std::string& prefix, std::string* found = nullptr) {
        for (const auto& line : session->appLines()) {
            if (line.rfind(prefix, 0) == 0) {
                if (found) {
                    *found = line;
                }
                return true;
            }
        }
        return false;
    }

    // Returns the first listed top-level of the process that is not a helper panel. Panels made by
    // this test carry the test's own pid, so without that check a panel could stand in for the
    // window.
    std::optional<x11::TopLevel> windowOf(pid_t pid) {
        for (const auto& window : desktop->topLevels()) {
            if (window.pid == pid && !window.helperPanel) {
                return window;
            }
        }
        return std::nullopt;
    }

    // Elements of the app's one window, depth first, with their roles.
    struct Found {
        AXElement element;
        std::string role;
        std::string title;
        Rect bounds;
    };
    // Walks the app's first accessibility window depth first, parent before children, and records
    // each element's role, title and bounds. Bounds stay default unless both position and size are
    // readable. The list is empty when the app reports no windows, and the depth cap of 30 ends
    // walks of very deep trees.
    std::vector<Found> tree(pid_t pid) {
        std::vector<Found> out;
        AXResult windows =
            desktop->copyAttributeValue(desktop->applicationElement(pid), ax::windows);
        if (!windows.elements() || windows.elements()->empty()) {
            return out;
        }
        // The std::function lets the lambda call itself; a plain lambda cannot name itself for
        // recursion.
        std::function<void(const AXElement&, int)> walk = [&](const AXElement& element, int depth) {
            if (depth > 30) {
                return;
            }
            Found found;
            found.element = element;
            if (auto role = desktop->copyAttributeValue(element, ax::role); role.string()) {
                found.role = *role.string();
            }
            if (auto title = desktop->copyAttributeValue(element, ax::title); title.string()) {
                found.title = *title.string();
            }
            auto position = desktop->copyAttributeValue(element, ax::position);
            auto size = desktop->copyAttributeValue(element, ax::size);
            if (position.point() && size.size()) {
                found.bounds = Rect{position.point()->x, position.point()->y, size.size()->width,
                                    size.size()->height};
            }
            out.push_back(found);
            if (auto children = desktop->copyAttributeValue(element, ax::children);
                children.elements()) {
                for (const auto& child : *children.elements()) {
                    walk(child, depth + 1);
                }
            }
        };
        walk(windows.elements()->front(), 0);
        return out;
    }
    // The whole tree is read again on every try until an element with the role, and the title when
    // one is given, shows up. An empty title matches any title, and the result stays empty if
    // waitUntil gives up.
    std::optional<Found> findRole(pid_t pid, const std::string& role,
                                  const std::string& title = {}) {
        std::optional<Found> result;
        // The app may still be publishing its tree right after start.
        waitUntil([&] {
            for (auto& found : tree(pid)) {
                if (found.role == role && (title.empty() || found.title == title)) {
                    result = found;
                    return true;
                }
            }
            return false;
        });
        return result;
    }

    // Every event posted here carries a stamp in sourceUserData, 0x5eed unless the caller gives
    // one. The tap tests use their own stamp to recognise the helper's events when they come back.
    void postMouse(std::uint32_t type, Point point, std::int64_t stamp = 0x5eed) {
        auto event = desktop->createMouseEvent(nullptr, type, point, MouseButton::left);
        ASSERT_TRUE(event);
        event->sourceUserData = stamp;
        desktop->post(EventTapLocation::hid, *event);
    }
    void clickAt(Point point) {
        postMouse(EventType::leftMouseDown, point);
        postMouse(EventType::leftMouseUp, point);
    }
    // When text is given it is attached to the key event; the typing test posts key code 0 with
    // text for characters that have no key.
    void postKey(std::uint16_t code, bool down, std::u16string text = {}) {
        auto event = desktop->createKeyboardEvent(nullptr, code, down);
        ASSERT_TRUE(event);
        event->sourceUserData = 0x5eed;
        if (!text.empty()) {
            event->setUnicodeString(text);
        }
        desktop->post(EventTapLocation::hid, *event);
    }
    // Uses the rectangle's middle, so Rect{10, 20, 100, 40} gives Point{60, 40}.
    static Point center(const Rect& rect) {
        return Point{rect.x + rect.width / 2, rect.y + rect.height / 2};
    }

    MainRunLoop loop;
    std::unique_ptr<X11Desktop> desktop;
};

// Monitors are reported in top-left coordinates. Screens use a bottom-left origin measured from
// the first monitor's bottom edge.
TEST_F(X11DesktopTest, DisplaysAreTheTwoRandRMonitorsWithTheFirstAsOrigin) {
    auto monitors = desktop->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].frame, (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(monitors[1].frame, (Rect{1280, 0, 1024, 768}));
    auto screens = desktop->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1280, 800}));
    // The right monitor's top is level with the left one's: bottom-left y is 800 - 768.
    EXPECT_EQ(screens[1].frame, (Rect{1280, 32, 1024, 768}));
    // Shareable content is delivered through a callback on the loop, so the loop must be pumped
    // before the result exists.
    std::optional<ShareableContentResult> content;
    desktop->getShareableContent({}, [&](ShareableContentResult result) { content = result; });
    ASSERT_TRUE(pumpUntil([&] { return content.has_value(); }));
    ASSERT_TRUE(content->content);
    ASSERT_EQ(content->content->displays.size(), 2u);
    EXPECT_EQ(content->content->displays[1].frame, monitors[1].frame);
    // The shareable content's displays carry the same frames and ids as monitors(), so either can
    // name a display.
    EXPECT_EQ(content->content->displays[1].displayID, monitors[1].id);
}

// The token keeps the observation alive for the whole test; dropping it would stop the counting.
TEST_F(X11DesktopTest, ADisplayChangeIsNotified) {
    int changes = 0;
    auto token = desktop->observe(Notification::screenParametersChanged,
                                  [&](const NotificationInfo&) { ++changes; });
    // The xrandr geometry gives the new monitor 400 by 300 pixels, placed at x 1280, y 400, next
    // to the first monitor.
    ASSERT_TRUE(session->run(
        {"/usr/bin/xrandr", "--setmonitor", "extra", "400/100x300/80+1280+400", "none"}));
    EXPECT_TRUE(pumpUntil([&] { return changes > 0; }));
    EXPECT_EQ(desktop->monitors().size(), 3u);
    // The counter is reset so the second wait only passes on the notification caused by removing
    // the monitor.
    changes = 0;
    ASSERT_TRUE(session->run({"/usr/bin/xrandr", "--delmonitor", "extra"}));
    EXPECT_TRUE(pumpUntil([&] { return changes > 0; }));
    EXPECT_EQ(desktop->monitors().size(), 2u);
}

// The xterm is waited for first, since the app's window is checked right after and both must be in
// the catalogue.
TEST_F(X11DesktopTest, WindowListFollowsTheServersStackingOrder) {
    ASSERT_TRUE(waitUntil([&] { return windowOf(session->xtermPid).has_value(); }));
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk);
    EXPECT_EQ(gtk->title, "Mirl X11 Test");
    // Gives the index of the process's first entry in the on-screen window list, or -1 when it has
    // none. The test expects the raised window at a smaller index, so this list runs front to
    // back.
    auto frontIndex = [&](pid_t pid) {
        auto entries = desktop->copyWindowInfo(
            windowListOnScreenOnly | windowListExcludeDesktopElements, nullWindowID);
        for (std::size_t i = 0; entries && i < entries->size(); ++i) {
            if (uint32Field((*entries)[i].ownerPID) == static_cast<std::uint32_t>(pid)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    // Each process is raised in turn, and each time both the list order and the frontmost
    // application must follow.
    struct {
        pid_t raise;
        pid_t below;
    } kCases[] = {{session->appPid, session->xtermPid}, {session->xtermPid, session->appPid}};
    for (const auto& step : kCases) {
        ASSERT_TRUE(desktop->activate(step.raise));
        EXPECT_TRUE(waitUntil([&] { return frontIndex(step.raise) < frontIndex(step.below); }))
            << "window of " << step.raise << " should be in front";
        EXPECT_TRUE(waitUntil([&] {
            auto front = desktop->frontmostApplication();
            return front && front->processIdentifier == step.raise;
        }));
    }
    // Every on-screen entry of the app must report the catalogue's bounds and the client window's
    // id as its number, not the window manager's frame.
    auto entries = desktop->copyWindowInfo(windowListOnScreenOnly, nullWindowID);
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries) {
        if (uint32Field(entry.ownerPID) != static_cast<std::uint32_t>(session->appPid)) {
            continue;
        }
        auto bounds = rectFromDictionary(*entry.bounds);
        ASSERT_TRUE(bounds);
        EXPECT_EQ(*bounds, gtk->bounds);
        EXPECT_EQ(uint32Field(entry.number), static_cast<std::uint32_t>(gtk->client));
    }
    auto app = desktop->runningApplication(session->appPid);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier, "mirl-x11-test");
}

// The capture must come from the window's own contents: the xterm and a red panel are put over the
// app, and neither may show in the picture.
TEST_F(X11DesktopTest, CaptureShowsTheWindowAloneWithoutOverlappingWindowsOrPanels) {
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk);
    // xterm (all magenta) lies over the window's right part, and a red overlay panel over its
    // middle.
    ASSERT_TRUE(desktop->activate(session->xtermPid));
    auto xterm = windowOf(session->xtermPid);
    ASSERT_TRUE(xterm);
    auto overlap = xterm->bounds.intersection(gtk->bounds);
    ASSERT_TRUE(overlap && overlap->width > 20 && overlap->height > 20);
    // makePanel takes bottom-left coordinates, so the panel's top-left rectangle is flipped using
    // the first screen's height.
    double screenHeight = desktop->screens().front().frame.height;
    Rect panelTopLeft{gtk->bounds.x + 20, gtk->bounds.y + 150, 100, 60};
    auto panel = desktop->makePanel(flippedRect(panelTopLeft, screenHeight));
    PanelSettings settings;
    // Level 25 is checked again below as the entry's layer in the window list.
    settings.level = 25;
    settings.ignoresMouseEvents = true;
    panel->configure(settings);
    // The draw callback paints the whole panel red, so any red pixel in the capture comes from the
    // panel.
    panel->contentLayer()->setDrawCallback([](cairo_t* cairo, Size) {
        cairo_set_source_rgb(cairo, 1, 0, 0);
        cairo_paint(cairo);
    });
    panel->orderFrontRegardless();

    // What the owner sees at those places: the test could fail.
    auto rootPixel = [&](Point point) {
        Display* display = desktop->mainConnection();
        XImage* image = XGetImage(display, DefaultRootWindow(display), static_cast<int>(point.x),
                                  static_cast<int>(point.y), 1, 1, AllPlanes, ZPixmap);
        unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xFFFFFF : 0;
        if (image) {
            XDestroyImage(image);
        }
        return pixel;
    };
    Point underXterm = center(*overlap);
    Point underPanel = center(panelTopLeft);
    // Waiting until the screen really shows magenta and red at those places proves the overlap
    // exists. Their absence from the capture then means the capture left them out, not that they
    // had not been drawn yet.
    ASSERT_TRUE(pumpUntil(
        [&] { return rootPixel(underXterm) == 0xFF00FF && rootPixel(underPanel) == 0xFF0000; }));
    // The panel appears in the window list owned by this test's process, with its level as the
    // layer.
    auto entries = desktop->copyWindowInfo(windowListOnScreenOnly, nullWindowID);
    ASSERT_TRUE(entries);
    bool panelListed = false;
    for (const auto& entry : *entries) {
        if (uint32Field(entry.number) == panel->windowNumber()) {
            panelListed = true;
            EXPECT_EQ(uint32Field(entry.ownerPID), static_cast<std::uint32_t>(::getpid()));
            EXPECT_EQ(uint32Field(entry.layer), 25u);
        }
    }
    EXPECT_TRUE(panelListed);

    // The filter names only the app's client window, and the source is its bounds at one pixel per
    // point, so the picture is the window alone and unscaled.
    std::optional<ScreenshotResult> shot;
    ContentFilter filter;
    filter.displayID = desktop->monitors().front().id;
    filter.includedWindows = {static_cast<std::uint32_t>(gtk->client)};
    StreamConfiguration configuration;
    configuration.sourceRect = gtk->bounds;
    configuration.width = static_cast<int>(gtk->bounds.width);
    configuration.height = static_cast<int>(gtk->bounds.height);
    configuration.showsCursor = false;
    desktop->captureImage(filter, configuration, [&](ScreenshotResult result) { shot = result; });
    ASSERT_TRUE(pumpUntil([&] { return shot.has_value(); }));
    ASSERT_FALSE(shot->error) << shot->error->what();
    ASSERT_TRUE(shot->image);
    const Image& image = *shot->image;
    ASSERT_EQ(image.width, configuration.width);
    // The mask drops the alpha byte, so only colour decides.
    int magenta = 0, red = 0, blue = 0;
    for (std::uint32_t pixel : image.pixels) {
        magenta += (pixel & 0xFFFFFF) == 0xFF00FF;
        red += (pixel & 0xFFFFFF) == 0xFF0000;
        // The drag area paints itself (0.2, 0.5, 0.9), give or take rounding.
        int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        // 0.2, 0.5 and 0.9 of 255 are 51, 127.5 and 229.5, so the expected values 51, 128 and 230
        // are given 2 either way.
        blue += std::abs(r - 51) <= 2 && std::abs(g - 128) <= 2 && std::abs(b - 230) <= 2;
    }
    EXPECT_EQ(magenta, 0) << "xterm pixels in the capture";
    EXPECT_EQ(red, 0) << "overlay pixels in the capture";
    EXPECT_GT(blue, 1000) << "the window's own drawing is missing";
    // The picture is also saved to the artifacts directory for inspection; if encoding fails,
    // nothing is written and the test is unaffected.
    if (auto png = PNGEncoder::encode(image)) {
        std::ofstream(std::filesystem::path(MIRL_X11_ARTIFACTS) / "x11-window-capture.png",
                      std::ios::binary)
            << *png;
    }
    // The panel is hidden so its red area is gone before any later test.
    panel->orderOut();
}

// xdotool's --sync waits for the minimise itself; the catalogue may still take a moment to report
// the window as not viewable.
TEST_F(X11DesktopTest, MinimisedWindowsAreNotListedOnScreenAndNotCaptured) {
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk && gtk->viewable);
    std::string id = std::to_string(gtk->client);
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "windowminimize", "--sync", id}));
    ASSERT_TRUE(waitUntil([&] {
        auto window = windowOf(session->appPid);
        return window && !window->viewable;
    }));
    // A minimised window must be missing from shareable content, and a capture of it must fail
    // with an error and no image.
    std::optional<ShareableContentResult> content;
    desktop->getShareableContent({}, [&](ShareableContentResult result) { content = result; });
    ASSERT_TRUE(pumpUntil([&] { return content.has_value(); }));
    for (const auto& window : content->content->windows) {
        EXPECT_NE(window.windowID, static_cast<std::uint32_t>(gtk->client));
    }
    std::optional<ScreenshotResult> shot;
    ContentFilter filter{desktop->monitors().front().id, {static_cast<std::uint32_t>(gtk->client)}};
    StreamConfiguration configuration;
    configuration.sourceRect = gtk->bounds;
    configuration.width = 100;
    configuration.height = 100;
    desktop->captureImage(filter, configuration, [&](ScreenshotResult result) { shot = result; });
    ASSERT_TRUE(pumpUntil([&] { return shot.has_value(); }));
    EXPECT_TRUE(shot->error);
    EXPECT_FALSE(shot->image);
    // Activating the app brings it back.
    ASSERT_TRUE(desktop->activate(session->appPid));
    EXPECT_TRUE(waitUntil([&] {
        auto window = windowOf(session->appPid);
        return window && window->viewable;
    }));
}

// Windows of the test's own, on a connection of its own: what the window
// list must say about each, and a way to make one vanish at a chosen moment.
class OwnWindows {
  public:
    // A separate client connection, so windows made here belong to another client than the desktop
    // under test. The tests check that the connection opened before using it.
    OwnWindows() : display_(XOpenDisplay(session->display.c_str())) {}
    // Windows still alive are destroyed before the connection closes.
    ~OwnWindows() {
        for (Window window : windows_) {
            XDestroyWindow(display_, window);
        }
        XCloseDisplay(display_);
    }
    Display* display() { return display_; }

    // What make writes onto a new window before mapping it; null or the stated value leaves that
    // property unset.
    struct Traits {
        const char* utf8Title;   // _NET_WM_NAME, or null for none
        const char* latinTitle;  // WM_NAME, or null for none
        const char* className;   // WM_CLASS class part, or null for none
        long pid;                // _NET_WM_PID, or 0 for none
        bool overrideRedirect = false;
        long panelTag = -1;  // the overlay tag's value, or -1 for none
    };
    // Each window is 160 by 90 with a plain background. The properties are set before mapping, so
    // the window manager and the catalogue see them from the first map on. XSync makes sure the
    // server has handled everything before the id is returned.
    Window make(const Traits& traits, int x, int y) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = traits.overrideRedirect;
        attributes.background_pixel = 0x336699;
        Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, 160, 90, 0,
                                      CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
        if (traits.utf8Title) {
            XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            PropModeReplace,
                            reinterpret_cast<const unsigned char*>(traits.utf8Title),
                            static_cast<int>(std::strlen(traits.utf8Title)));
        }
        if (traits.latinTitle) {
            XStoreName(display_, window, traits.latinTitle);
        }
        if (traits.className) {
            XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(traits.className)};
            XSetClassHint(display_, window, &hint);
        }
        if (traits.pid) {
            // Xlib reads format-32 property data from longs, which is why pid and panelTag are
            // declared long.
            XChangeProperty(display_, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&traits.pid), 1);
        }
        if (traits.panelTag >= 0) {
            XChangeProperty(display_, window, atom("_MIRL_OVERLAY_PANEL"), XA_CARDINAL, 32,
                            PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&traits.panelTag), 1);
        }
        XMapWindow(display_, window);
        XSync(display_, False);
        windows_.push_back(window);
        return window;
    }
    // The window is also removed from the list so the destructor does not destroy it a second
    // time.
    void destroy(Window window) {
        XDestroyWindow(display_, window);
        XSync(display_, False);
        windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    }
    // The window's client area in root coordinates, as the server gives it.
    Rect bounds(Window window) {
        Window root = 0, child = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(display_, window, root, 0, 0, &x, &y, &child);
        return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                    static_cast<double>(height)};
    }
    // XQueryTree returns the root's children in stacking order, bottom to top; the array it
    // allocates is copied and then freed.
    std::vector<Window> rootChildren() {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> result;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
            result.assign(children, children + count);
            XFree(children);
        }
        return result;
    }

  private:
    // Creates the atom if the server does not know it yet.
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    Display* display_;
    std::vector<Window> windows_;
};

// Finds a listed window by its client id; the frame id is not considered.
std::optional<x11::TopLevel> listed(const std::vector<x11::TopLevel>& list, unsigned long client) {
    for (const auto& window : list) {
        if (window.client == client) {
            return window;
        }
    }
    return std::nullopt;
}

// Six windows of different kinds are made in a row at y 500, starting at x 40 and 190 apart, so
// with a width of 160 they never overlap.
TEST_F(X11DesktopTest, WindowListReadsEachClientBehindTheWindowManagersFrame) {
    OwnWindows own;
    ASSERT_TRUE(own.display());
    const struct {
        OwnWindows::Traits traits;
        const char* title;
        const char* className;
        bool listedAtAll;
    } kCases[] = {
        {{"Grüße \u2713", "latin", "Alpha", 4242}, "Grüße \u2713", "Alpha", true},
        {{nullptr, "Plain name", "Beta", 4343}, "Plain name", "Beta", true},
        // An empty UTF-8 title is the title: WM_NAME is only the fallback for none.
        {{"", "Hidden", nullptr, 0}, "", "", true},
        {{nullptr, nullptr, nullptr, 0}, "", "", true},
        // Menus and tooltips are not windows of the list; tagged panels are.
        {{"menu", nullptr, "Menu", 4444, true}, "", "", false},
        {{nullptr, nullptr, nullptr, 0, true, 7}, "Mirl overlay", "mirl-helper", true},
    };
    std::vector<Window> made;
    int x = 40;
    for (const auto& test : kCases) {
        made.push_back(own.make(test.traits, x, 500));
        x += 190;
    }
    // The window manager frames the managed ones in its own time.
    ASSERT_TRUE(waitUntil([&] {
        auto list = desktop->topLevels();
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (listed(list, made[i]).has_value() != kCases[i].listedAtAll) {
                return false;
            }
        }
        return true;
    }));
    auto list = desktop->topLevels();
    for (std::size_t i = 0; i < made.size(); ++i) {
        const auto& test = kCases[i];
        SCOPED_TRACE(test.title);
        auto window = listed(list, made[i]);
        if (!test.listedAtAll) {
            EXPECT_FALSE(window);
            continue;
        }
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title, test.title);
        EXPECT_EQ(window->className, test.className);
        // A tagged panel is credited to this test's process even without a _NET_WM_PID, while
        // other windows report the pid they were given, or 0.
        EXPECT_EQ(window->pid, test.traits.panelTag >= 0 ? ::getpid() : test.traits.pid);
        // The listed bounds are the client area in root coordinates, not the frame's.
        EXPECT_EQ(window->bounds, own.bounds(made[i]));
        EXPECT_TRUE(window->viewable);
        EXPECT_EQ(window->helperPanel, test.traits.panelTag >= 0);
        // Managed windows sit in a frame of the window manager's, a child of the root.
        auto roots = own.rootChildren();
        EXPECT_NE(std::find(roots.begin(), roots.end(), window->frame), roots.end());
        // Override-redirect windows are not reparented, so their frame is the client itself; every
        // managed window gets a distinct frame.
        EXPECT_EQ(window->frame != window->client, !test.traits.overrideRedirect);
    }
    // The list is in the server's stacking order, bottom to top.
    auto roots = own.rootChildren();
    long last = -1;
    for (const auto& window : list) {
        long at = std::find(roots.begin(), roots.end(), window.frame) - roots.begin();
        EXPECT_GT(at, last) << "window " << window.client << " out of order";
        last = at;
    }
}

// The catalogue reads the windows in stages, and a hook destroys a window after a chosen stage.
// The read must drop that window and keep everything else intact.
TEST_F(X11DesktopTest, WindowListSurvivesWindowsThatVanishBetweenStages) {
    OwnWindows own;
    ASSERT_TRUE(own.display());
    const struct {
        const char* name;
        OwnWindows::Traits traits;
        int stage;        // the listing stage after which the window is destroyed
        bool remembered;  // whether the catalogue listed the windows before
    } kCases[] = {
        {"managed window, before its frame is read", {"Vanishing A", nullptr, "A", 5001}, 1, false},
        {"managed window known from before, before its frame is read",
         {"Vanishing B", nullptr, "B", 5002},
         1,
         true},
        {"managed window, before its client is read",
         {"Vanishing C", nullptr, "C", 5003},
         2,
         false},
        {"panel, before it is read", {nullptr, nullptr, nullptr, 0, true, 3}, 1, false},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        // Both windows share the case's traits; only the one made first is destroyed.
        Window doomed = own.make(test.traits, 100, 520);
        Window survivor = own.make(test.traits, 400, 520);
        std::optional<x11::WindowCatalogue> catalogue;
        // A fresh catalogue is built on every try until it lists both windows, so the one kept has
        // seen the doomed window already.
        ASSERT_TRUE(waitUntil([&] {
            catalogue.emplace(own.display(), ::getpid());
            auto list = catalogue->read(x11::WindowCatalogue::windows).windows;
            return listed(list, doomed) && listed(list, survivor);
        }));
        // Without the remembered flag the catalogue is replaced once more, so the doomed window is
        // new to it when it disappears.
        if (!test.remembered) {
            catalogue.emplace(own.display(), ::getpid());
        }
        int stages = 0;
        catalogue->setStageHook([&](int stage) {
            ++stages;
            if (stage == test.stage) {
                own.destroy(doomed);
            }
        });
        auto list = catalogue->read(x11::WindowCatalogue::windows).windows;
        // The hook must have reached the chosen stage; otherwise the window was never destroyed
        // mid-read and the case would prove nothing.
        EXPECT_GE(stages, test.stage);
        EXPECT_FALSE(listed(list, doomed));
        // Everything else is still listed, with its details.
        auto kept = listed(list, survivor);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->bounds, own.bounds(survivor));
        auto gtk = windowOf(session->appPid);
        ASSERT_TRUE(gtk);
        auto app = listed(list, gtk->client);
        ASSERT_TRUE(app);
        EXPECT_EQ(app->title, "Mirl X11 Test");
        // The survivor is removed so the next case's windows, made at the same places, start
        // without it.
        own.destroy(survivor);
    }
}

// Captures of the app window shifted, scaled and combined with the xterm must agree pixel for
// pixel with a capture of the window alone.
TEST_F(X11DesktopTest, CaptureOfSeveralWindowsScaledOrOffsetMatchesTheWindowsOwnPixels) {
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk);
    ASSERT_TRUE(desktop->activate(session->xtermPid));
    auto xterm = windowOf(session->xtermPid);
    ASSERT_TRUE(xterm);
    // The xterm must be above the app in the catalogue, whose list runs bottom to top, so it is at
    // the larger index.
    ASSERT_TRUE(waitUntil([&] {
        auto list = desktop->topLevels();
        auto at = [&](unsigned long client) {
            return std::find_if(list.begin(), list.end(),
                                [&](const auto& w) { return w.client == client; }) -
                   list.begin();
        };
        return at(xterm->client) > at(gtk->client);
    }));
    std::uint32_t display = desktop->monitors().front().id;
    // Captures the given windows from `source` at the given size. The image is null when the
    // capture fails, and the failure is already recorded.
    auto shoot = [&](std::vector<std::uint32_t> windows, Rect source, int width, int height) {
        std::optional<ScreenshotResult> shot;
        StreamConfiguration configuration;
        configuration.sourceRect = source;
        configuration.width = width;
        configuration.height = height;
        configuration.showsCursor = false;
        desktop->captureImage(ContentFilter{display, std::move(windows)}, configuration,
                              [&](ScreenshotResult result) { shot = result; });
        EXPECT_TRUE(pumpUntil([&] { return shot.has_value(); }));
        EXPECT_TRUE(shot && !shot->error);
        return shot && shot->image ? shot->image : ImageRef();
    };
    auto gtkId = static_cast<std::uint32_t>(gtk->client);
    auto xtermId = static_cast<std::uint32_t>(xterm->client);
    int gw = static_cast<int>(gtk->bounds.width), gh = static_cast<int>(gtk->bounds.height);
    // The app redraws itself as it loses the focus; its pixels are compared
    // once they have stopped changing.
    ImageRef alone = shoot({gtkId}, gtk->bounds, gw, gh);
    ASSERT_TRUE(alone);
    // Up to 50 tries 100 ms apart, about five seconds, until two captures in a row are equal.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ImageRef again = shoot({gtkId}, gtk->bounds, gw, gh);
        ASSERT_TRUE(again);
        bool same = again->pixels == alone->pixels;
        alone = again;
        if (same) {
            break;
        }
    }
    ASSERT_EQ(alone->width, gw);
    // Every pixel of the window's own capture must be opaque, with alpha 0xFF.
    for (std::uint32_t pixel : alone->pixels) {
        ASSERT_EQ(pixel >> 24, 0xFFu) << "a window's pixels are opaque";
    }

    // Offset by whole pixels: the window's pixels moved, nothing around them.
    {
        // The source extends 13 pixels left and right and 9 above and below, and the output grows
        // by the same amounts. Output pixel (13, 9) must equal the window's pixel (0, 0), and
        // everything outside the window must be 0.
        const int dx = 13, dy = 9;
        Rect source{gtk->bounds.x - dx, gtk->bounds.y - dy, gtk->bounds.width + 2 * dx,
                    gtk->bounds.height + 2 * dy};
        ImageRef moved = shoot({gtkId}, source, gw + 2 * dx, gh + 2 * dy);
        ASSERT_TRUE(moved);
        int wrong = 0;
        for (int y = 0; y < moved->height; ++y) {
            for (int x = 0; x < moved->width; ++x) {
                bool inside = x >= dx && x < dx + gw && y >= dy && y < dy + gh;
                std::uint32_t expected = inside ? alone->pixel(x - dx, y - dy) : 0;
                wrong += moved->pixel(x, y) != expected;
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    // Scaled to half size: what Cairo makes of the window's own pixels.
    {
        // The expected half-size picture is made by Cairo from the window's own pixels with the
        // same scale, (gw / 2) / width by (gh / 2) / height. The integer halves matter for odd
        // sizes: a width of 401 gives 200.
        ImageRef half = shoot({gtkId}, gtk->bounds, gw / 2, gh / 2);
        ASSERT_TRUE(half);
        cairo_surface_t* expected = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gw / 2, gh / 2);
        cairo_surface_t* picture = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(alone->pixels.data())),
            CAIRO_FORMAT_ARGB32, gw, gh, gw * 4);
        cairo_t* cairo = cairo_create(expected);
        cairo_scale(cairo, (gw / 2) / gtk->bounds.width, (gh / 2) / gtk->bounds.height);
        cairo_set_source_surface(cairo, picture, 0, 0);
        cairo_paint(cairo);
        cairo_destroy(cairo);
        // The surface is flushed before its memory is read so every drawing operation has landed.
        cairo_surface_flush(expected);
        const auto* data = cairo_image_surface_get_data(expected);
        int stride = cairo_image_surface_get_stride(expected);
        int far = 0;
        for (int y = 0; y < gh / 2; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            for (int x = 0; x < gw / 2; ++x) {
                std::uint32_t a = row[x], b = half->pixel(x, y);
                // Each of the four 8-bit channels counts separately when it differs by more than
                // 1.
                for (int shift = 0; shift < 32; shift += 8) {
                    far += std::abs(static_cast<int>((a >> shift) & 0xFF) -
                                    static_cast<int>((b >> shift) & 0xFF)) > 1;
                }
            }
        }
        cairo_surface_destroy(picture);
        cairo_surface_destroy(expected);
        EXPECT_EQ(far, 0);
    }

    // Two windows: xterm (all magenta) over the app, each where it is.
    {
        // The source is the smallest rectangle holding both windows, captured at one pixel per
        // point.
        double left = std::min(gtk->bounds.x, xterm->bounds.x);
        double top = std::min(gtk->bounds.y, xterm->bounds.y);
        double right = std::max(gtk->bounds.maxX(), xterm->bounds.maxX());
        double bottom = std::max(gtk->bounds.maxY(), xterm->bounds.maxY());
        Rect source{left, top, right - left, bottom - top};
        ImageRef both = shoot({xtermId, gtkId}, source, static_cast<int>(source.width),
                              static_cast<int>(source.height));
        ASSERT_TRUE(both);
        int wrong = 0, magenta = 0;
        for (int y = 0; y < both->height; ++y) {
            for (int x = 0; x < both->width; ++x) {
                // Each output pixel is tested at its centre, half a pixel in, so points on a
                // rectangle's edge fall on one side only.
                Point at{left + x + 0.5, top + y + 0.5};
                auto inside = [&](const Rect& r) {
                    return at.x >= r.x && at.x < r.maxX() && at.y >= r.y && at.y < r.maxY();
                };
                std::uint32_t pixel = both->pixel(x, y);
                // Inside the xterm only magenta is counted, because it covers the app there.
                if (inside(xterm->bounds)) {
                    magenta += (pixel & 0xFFFFFF) == 0xFF00FF;
                    continue;
                }
                std::uint32_t expected = inside(gtk->bounds)
                                             ? alone->pixel(static_cast<int>(at.x - gtk->bounds.x),
                                                            static_cast<int>(at.y - gtk->bounds.y))
                                             : 0;
                wrong += pixel != expected;
            }
        }
        EXPECT_EQ(wrong, 0);
        // Every pixel of the xterm's bounds must be magenta, so the count equals its width times
        // its height.
        EXPECT_EQ(magenta, static_cast<int>(xterm->bounds.width * xterm->bounds.height));
        if (auto png = PNGEncoder::encode(*both)) {
            std::ofstream(std::filesystem::path(MIRL_X11_ARTIFACTS) / "x11-two-windows.png",
                          std::ios::binary)
                << *png;
        }
    }
}

TEST_F(X11DesktopTest, AccessibilityTreeMarksThePasswordFieldSecure) {
    // false asks for the trust state without prompting.
    ASSERT_TRUE(desktop->isProcessTrusted(false));
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk);
    // findRole waits for the app's tree, so the first three lookups also cover an app that is
    // still starting.
    auto secure = findRole(session->appPid, std::string(ax::secureTextFieldRole));
    ASSERT_TRUE(secure);
    auto entry = findRole(session->appPid, "AXTextField");
    ASSERT_TRUE(entry);
    auto button = findRole(session->appPid, "AXButton", "Press me");
    ASSERT_TRUE(button);
    auto nodes = tree(session->appPid);
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes.front().role, "AXWindow");
    // The accessibility frame of the window is the window list's frame.
    EXPECT_NEAR(nodes.front().bounds.x, gtk->bounds.x, 2);
    EXPECT_NEAR(nodes.front().bounds.y, gtk->bounds.y, 2);
    EXPECT_NEAR(nodes.front().bounds.width, gtk->bounds.width, 2);
    // The secure field lies inside the window, below the name entry.
    auto inside = gtk->bounds.intersection(secure->bounds);
    ASSERT_TRUE(inside);
    // The intersection equalling the secure field's bounds means the field lies wholly inside the
    // window.
    EXPECT_EQ(*inside, secure->bounds);
    EXPECT_GT(secure->bounds.y, entry->bounds.y);
    // The subrole answers "no value", which the services accept as an answer.
    EXPECT_EQ(desktop->copyAttributeValue(secure->element, ax::subrole).error, AXError::noValue);
    auto pid = desktop->processIdentifier(button->element);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, session->appPid);
    // The parent chain ends at the application element.
    AXElement walk = secure->element;
    bool reachedApp = false;
    // The climb stops after 12 parents, or earlier at an element without a parent, so a broken
    // chain cannot loop forever.
    for (int i = 0; i < 12 && !reachedApp; ++i) {
        auto parent = desktop->copyAttributeValue(walk, ax::parent);
        if (!parent.element()) {
            break;
        }
        walk = *parent.element();
        reachedApp = walk == desktop->applicationElement(session->appPid);
    }
    EXPECT_TRUE(reachedApp);
    // A process without accessibility answers like an app that does not.
    EXPECT_FALSE(
        desktop->copyAttributeValue(desktop->applicationElement(session->xtermPid), ax::windows)
            .ok());
}

// Every attribute an observation reads, element by element, depth first.
struct ReadElement {
    // The handle that was read.
    AXElement element;
    // One result for each name in kObservedAttributes, in that order.
    std::vector<AXResult> results;
};
// readAll takes the children from the last entry, and the bulk test reads role at index 0 and
// value at index 6, so this order must be kept.
const std::string_view kObservedAttributes[] = {ax::role,  ax::subrole, ax::position,
                                                ax::size,  ax::title,   ax::description,
                                                ax::value, ax::children};

// Reads every observed attribute of every element through the Accessibility interface, parent
// before children, with the same depth cap of 30 as tree(). The children come from the result just
// read for ax::children.
std::vector<ReadElement> readAll(Accessibility& accessibility, const AXElement& root) {
    std::vector<ReadElement> out;
    std::function<void(const AXElement&, int)> walk = [&](const AXElement& element, int depth) {
        if (depth > 30) {
            return;
        }
        ReadElement read{element, {}};
        for (auto attribute : kObservedAttributes) {
            read.results.push_back(accessibility.copyAttributeValue(element, attribute));
        }
        std::vector<AXElement> children;
        if (const auto* list = read.results.back().elements()) {
            children = *list;
        }
        out.push_back(std::move(read));
        for (const auto& child : children) {
            walk(child, depth + 1);
        }
    };
    walk(root, 0);
    return out;
}

// Builds the request for a bulk read of the observed attributes. Title, description and value are
// treated as secret on any element whose role is missing or is the secure text field role.
AXTreeRequest observationRequest() {
    AXTreeRequest request;
    request.attributes.assign(std::begin(kObservedAttributes), std::end(kObservedAttributes));
    request.secretAttributes = {ax::title, ax::description, ax::value};
    // The second result is not consulted; only the role decides.
    request.isSecret = [](const AXResult& role, const AXResult&) {
        return !role.string() || *role.string() == ax::secureTextFieldRole;
    };
    // At most 30 levels, 4096 elements and 10 seconds for one bulk read.
    request.maxDepth = 30;
    request.maxElements = 4096;
    request.budgetSeconds = 10;
    return request;
}

// The same walk is done twice, once live and once while a prefetched snapshot exists. Element for
// element and attribute for attribute, errors and values must agree.
TEST_F(X11DesktopTest, BulkTreeReadGivesWhatSingleReadsGive) {
    ASSERT_TRUE(findRole(session->appPid, std::string(ax::secureTextFieldRole)));
    auto window =
        desktop->copyAttributeValue(desktop->applicationElement(session->appPid), ax::windows);
    ASSERT_TRUE(window.elements() && !window.elements()->empty());
    const AXElement root = window.elements()->front();

    std::vector<ReadElement> live = readAll(*desktop, root);
    std::vector<ReadElement> bulk;
    {
        // The snapshot only lasts for this block; the reads inside it are the ones that may be
        // served from it.
        auto snapshot = desktop->prefetchTree(root, observationRequest());
        ASSERT_TRUE(snapshot);
        bulk = readAll(*desktop, root);
    }
    ASSERT_EQ(bulk.size(), live.size());
    // More than 20 elements, so the comparison covers a real tree rather than a window and a few
    // children.
    ASSERT_GT(live.size(), 20u);
    bool sawSecure = false;
    bool sawText = false;
    for (std::size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        // The same elements, as equal handles that still name the app.
        EXPECT_TRUE(bulk[i].element == live[i].element);
        EXPECT_EQ(desktop->processIdentifier(bulk[i].element), session->appPid);
        for (std::size_t a = 0; a < live[i].results.size(); ++a) {
            SCOPED_TRACE(std::string(kObservedAttributes[a]));
            EXPECT_EQ(bulk[i].results[a].error, live[i].results[a].error);
            EXPECT_TRUE(bulk[i].results[a].value == live[i].results[a].value);
        }
        const auto* role = live[i].results[0].string();
        sawSecure |= role && *role == ax::secureTextFieldRole;
        // Index 6 is ax::value, so this finds the row whose value reads "Row 7".
        sawText |= live[i].results[6].string() && *live[i].results[6].string() == "Row 7";
    }
    EXPECT_TRUE(sawSecure);
    EXPECT_TRUE(sawText);
}

// While a snapshot exists, reads on the thread that made it keep the earlier answers, other
// threads read the app live, and secure values are never frozen. When the snapshot's scope ends,
// reads are live again.
TEST_F(X11DesktopTest, BulkReadAnswersOnlyItsOwnThreadAndOnlyWhileItLasts) {
    auto entry = findRole(session->appPid, "AXTextField", "Name");
    auto secure = findRole(session->appPid, std::string(ax::secureTextFieldRole));
    ASSERT_TRUE(entry && secure);
    auto window =
        desktop->copyAttributeValue(desktop->applicationElement(session->appPid), ax::windows);
    ASSERT_TRUE(window.elements() && !window.elements()->empty());
    // The field gets a known value first, and the test waits until a live read reports it, so the
    // snapshot below captures "before".
    ASSERT_EQ(desktop->setAttributeValue(entry->element, ax::value, AXValue(std::string("before"))),
              AXError::success);
    ASSERT_TRUE(waitUntil([&] {
        auto value = desktop->copyAttributeValue(entry->element, ax::value);
        return value.string() && *value.string() == "before";
    }));
    auto valueOf = [&](const AXElement& element) {
        auto value = desktop->copyAttributeValue(element, ax::value);
        return value.string() ? *value.string() : std::string("(none)");
    };
    {
        auto snapshot = desktop->prefetchTree(window.elements()->front(), observationRequest());
        ASSERT_TRUE(snapshot);
        ASSERT_EQ(
            desktop->setAttributeValue(entry->element, ax::value, AXValue(std::string("after"))),
            AXError::success);
        // Another thread (the main thread acting while a worker reads) sees the app.
        std::string elsewhere;
        // Each try reads from a fresh thread, which is outside the snapshot, until that read
        // reports the new value.
        waitUntil([&] {
            std::thread other([&] { elsewhere = valueOf(entry->element); });
            other.join();
            return elsewhere == "after";
        });
        EXPECT_EQ(elsewhere, "after");
        // The reading thread keeps the answer of its read.
        EXPECT_EQ(valueOf(entry->element), "before");
        // A secure field's text is not read ahead: its reads stay live.
        ASSERT_EQ(desktop->setAttributeValue(secure->element, ax::value,
                                             AXValue(std::string("longer secret"))),
                  AXError::success);
        // The wait passes only if a read inside the snapshot's scope sees the secure field's new,
        // longer content, so the prefetch did not keep the old value.
        EXPECT_TRUE(waitUntil([&] { return valueOf(secure->element).size() > 7 * 3; }))
            << valueOf(secure->element);
    }
    // Once the read ends, its answers are gone.
    EXPECT_EQ(valueOf(entry->element), "after");
    EXPECT_EQ(
        desktop->setAttributeValue(secure->element, ax::value, AXValue(std::string("hunter2"))),
        AXError::success);
}

// The app is frozen with SIGSTOP and given a 0.25 s messaging time-out. Single reads and reads
// inside a bulk read must then fail alike, and the bulk read must not wait once per element.
TEST_F(X11DesktopTest, BulkReadOfAHungAppEndsWithinTheTimeOutAndFailsAsSingleReadsDo) {
    auto button = findRole(session->appPid, "AXButton", "Press me");
    ASSERT_TRUE(button);
    auto app = desktop->applicationElement(session->appPid);
    auto window = desktop->copyAttributeValue(app, ax::windows);
    ASSERT_TRUE(window.elements() && !window.elements()->empty());
    // The time-out is set before the app is stopped so that every read below waits at most 0.25 s.
    ASSERT_EQ(desktop->setMessagingTimeout(app, 0.25), AXError::success);
    ASSERT_EQ(::kill(session->appPid, SIGSTOP), 0);
    AXResult livePosition = desktop->copyAttributeValue(button->element, ax::position);
    AXResult liveRole = desktop->copyAttributeValue(button->element, ax::role);
    AXResult bulkPosition;
    AXResult bulkRole;
    auto started = std::chrono::steady_clock::now();
    {
        auto snapshot = desktop->prefetchTree(window.elements()->front(), observationRequest());
        bulkPosition = desktop->copyAttributeValue(button->element, ax::position);
        bulkRole = desktop->copyAttributeValue(button->element, ax::role);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::kill(session->appPid, SIGCONT);
    desktop->setMessagingTimeout(app, 0);
    // The tests after this one need the app answering again.
    EXPECT_TRUE(
        waitUntil([&] { return desktop->copyAttributeValue(button->element, ax::position).ok(); }));
    // The time-out is "cannot complete", as a single read reports it.
    EXPECT_EQ(livePosition.error, AXError::cannotComplete);
    EXPECT_EQ(bulkPosition.error, livePosition.error);
    EXPECT_EQ(liveRole.error, AXError::cannotComplete);
    EXPECT_EQ(bulkRole.error, liveRole.error);
    // Not a timing figure but a hang check: the bulk read waits about one
    // time-out and each read after it one more, never one per element (131 here).
    EXPECT_LT(seconds, 2.0);
}

TEST_F(X11DesktopTest, PermissionRequestsHaveNothingToPrompt) {
    // Each permission is there when the server and the bus offer it.
    EXPECT_TRUE(desktop->isProcessTrusted(false));
    EXPECT_TRUE(desktop->preflightScreenCaptureAccess());
    // The desktop serves as all three collaborators of the controller.
    mirl::PermissionController controller(*desktop, *desktop, *desktop);
    const struct {
        const char* name;
        mirl::HelperFailure expected;
    } kCases[] = {
        {"accessibility", mirl::failure::nothingToGrant},
        {"screenRecording", mirl::failure::nothingToGrant},
        {"inputMonitoring", mirl::failure::nothingToGrant},
        {"camera", mirl::failure::unknownPermission},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // request must throw for every name; reaching the next line means it returned normally.
        try {
            controller.request(c.name);
            ADD_FAILURE() << "no failure";
        } catch (const mirl::HelperFailure& failure) {
            EXPECT_EQ(failure, c.expected);
            // Both failures report the invalid_params code.
            EXPECT_EQ(failure.code, "invalid_params");
        }
    }
}

TEST_F(X11DesktopTest, PressAndFocusThroughAccessibility) {
    auto button = findRole(session->appPid, "AXButton", "Press me");
    ASSERT_TRUE(button);
    // The app prints "clicked N" with a running count, so the existing lines are counted and the
    // press must produce the next number.
    int before = 0;
    for (const auto& line : session->appLines()) {
        before += line.rfind("clicked ", 0) == 0;
    }
    ASSERT_EQ(desktop->performAction(button->element, ax::press), AXError::success);
    EXPECT_TRUE(waitUntil([&] { return appSaid("clicked " + std::to_string(before + 1)); }));
    // An action the button does not offer is refused rather than ignored.
    EXPECT_EQ(desktop->performAction(button->element, "AXShowMenu"), AXError::actionUnsupported);

    ASSERT_TRUE(desktop->activate(session->appPid));
    auto entry = findRole(session->appPid, "AXTextField");
    ASSERT_TRUE(entry);
    // Focus is set through accessibility, and the app's focused element must then be the entry.
    ASSERT_EQ(desktop->setAttributeValue(entry->element, ax::focused, AXValue(true)),
              AXError::success);
    EXPECT_TRUE(waitUntil([&] {
        auto focused = desktop->copyAttributeValue(desktop->applicationElement(session->appPid),
                                                   ax::focusedUIElement);
        return focused.element() && *focused.element() == entry->element;
    }));
}

// Input posted through the desktop must reach the app exactly as sent: the app logs clicks, the
// entry's text, activation, scroll offset and drag end points, and each log line is compared with
// what was posted.
TEST_F(X11DesktopTest, ClicksTypingKeysScrollAndDragArriveExactly) {
    ASSERT_TRUE(desktop->activate(session->appPid));
    // Coordinates are only good once the window has settled where the window
    // manager put it (a restored window may still be moving).
    ASSERT_TRUE(waitUntil([&] {
        auto window = windowOf(session->appPid);
        auto nodes = tree(session->appPid);
        return window && window->viewable && !nodes.empty() &&
               nodes.front().bounds == window->bounds;
    }));
    auto button = findRole(session->appPid, "AXButton", "Press me");
    auto entry = findRole(session->appPid, "AXTextField");
    ASSERT_TRUE(button && entry);
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk);

    // A click by coordinates.
    int clicks = 0;
    for (const auto& line : session->appLines()) {
        clicks += line.rfind("clicked ", 0) == 0;
    }
    clickAt(center(button->bounds));
    EXPECT_TRUE(pumpUntil([&] { return appSaid("clicked " + std::to_string(clicks + 1)); }));

    // Typing: ASCII with the characters that need Shift, then text that is
    // not on the keyboard at all.
    struct {
        std::u16string text;
        std::string logged;
    } kCases[] = {
        {u"Hello, World! ~`{}|<>?", "\"Hello, World! ~`{}|<>?\""},
        {u"\u00e9t\u00e9 \u20ac5 \u2603 \u0416\u00df",
         "\"\\u00e9t\\u00e9 \\u20ac5 \\u2603 \\u0416\\u00df\""},
    };
    for (const auto& typed : kCases) {
        // The click on the entry also moves the keyboard focus there, which typed events follow.
        clickAt(center(entry->bounds));
        // Typing goes where the focus is: wait until the click has put it there.
        ASSERT_TRUE(pumpUntil([&] {
            auto focused = desktop->copyAttributeValue(entry->element, ax::focused);
            return focused.boolean() && *focused.boolean();
        }));
        // Select everything and delete it, so the entry holds exactly the typed text.
        ASSERT_EQ(desktop->setAttributeValue(entry->element, ax::value, AXValue(std::string())),
                  AXError::success);
        ASSERT_TRUE(pumpUntil([&] {
            auto value = desktop->copyAttributeValue(entry->element, ax::value);
            return value.string() && value.string()->empty();
        }));
        // Text is split into pieces of at most maxUnicodeUnitsPerEvent UTF-16 units. Each piece
        // goes out as a press and a release of key code 0 carrying that text.
        for (std::size_t at = 0; at < typed.text.size(); at += maxUnicodeUnitsPerEvent) {
            std::u16string piece = typed.text.substr(at, maxUnicodeUnitsPerEvent);
            postKey(0, true, piece);
            postKey(0, false, piece);
        }
        // The app logs the entry's text in quotes with non-ASCII characters escaped, so the
        // expected line uses the same escapes.
        EXPECT_TRUE(pumpUntil([&] { return appSaid("entry " + typed.logged); }))
            << "expected entry " << typed.logged
            << ", last: " << (session->appLines().empty() ? "" : session->appLines().back());
    }

    // A key by name: Return activates the entry.
    postKey(36, true);
    postKey(36, false);
    EXPECT_TRUE(pumpUntil([&] { return appSaid("activate"); }));

    // Scrolling down the list moves it; scrolling up brings it back.
    auto scrollAt = [&](std::int32_t wheel) {
        auto event = desktop->createScrollWheelEvent(nullptr, ScrollUnit::pixel, wheel, 0);
        ASSERT_TRUE(event);
        event->location = Point{gtk->bounds.x + 100, gtk->bounds.y + 175};
        desktop->post(EventTapLocation::hid, *event);
    };
    // A negative wheel amount must move the list down, giving a positive offset in the app's log.
    scrollAt(-120);
    std::string scrolled;
    ASSERT_TRUE(pumpUntil([&] { return appSaidPrefix("scroll ", &scrolled); }));
    EXPECT_GT(std::stoi(scrolled.substr(7)), 0);
    // 400 is more than the 120 scrolled down, so the list is expected back at offset 0.
    scrollAt(400);
    EXPECT_TRUE(pumpUntil([&] { return appSaid("scroll 0"); }));

    // A drag across the drawing area, in steps.
    Point from{gtk->bounds.x + 40, gtk->bounds.y + gtk->bounds.height - 40};
    Point to{gtk->bounds.x + 300, gtk->bounds.y + gtk->bounds.height - 30};
    postMouse(EventType::leftMouseDown, from);
    for (int step = 1; step <= 12; ++step) {
        postMouse(EventType::leftMouseDragged, Point{from.x + (to.x - from.x) * step / 12,
                                                     from.y + (to.y - from.y) * step / 12});
    }
    postMouse(EventType::leftMouseUp, to);
    std::string dragged;
    ASSERT_TRUE(pumpUntil([&] { return appSaidPrefix("drag ", &dragged); }));
    // The log line holds the start point, end point and number of moves, in screen coordinates
    // like the posted points.
    std::istringstream words(dragged.substr(5));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, moves = 0;
    words >> x0 >> y0 >> x1 >> y1 >> moves;
    EXPECT_EQ(x0, static_cast<int>(from.x));
    EXPECT_EQ(y0, static_cast<int>(from.y));
    EXPECT_EQ(x1, static_cast<int>(to.x));
    EXPECT_EQ(y1, static_cast<int>(to.y));
    EXPECT_GE(moves, 1);
}

// The helper's own injected input must come back through a listen-only tap with its process id and
// stamp. Input from another XTest client must come back with neither.
TEST_F(X11DesktopTest, TapTellsTheHelpersOwnInputFromAnotherXTestClient) {
    std::vector<Event> seen;
    auto tap = desktop->createListenOnlyTap(
        EventTapLocation::session,
        eventMaskBit(EventType::mouseMoved) | eventMaskBit(EventType::leftMouseDown) |
            eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::flagsChanged),
        [&](const Event& event) { seen.push_back(event); });
    // The tap only delivers once it is on the run loop and enabled.
    ASSERT_TRUE(tap);
    tap->addToRunLoop();
    tap->setEnabled(true);
    ASSERT_TRUE(desktop->preflightListenEventAccess());

    // The helper's own move and click come back with its process and stamp.
    postMouse(EventType::mouseMoved, Point{700, 600}, 0x1234);
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(seen.begin(), seen.end(), [](const Event& e) {
            return e.type == EventType::mouseMoved && e.sourceUserData == 0x1234;
        });
    }));
    // Up to this point only the helper's own event was posted, so every event seen must carry its
    // pid and stamp.
    for (const auto& event : seen) {
        EXPECT_EQ(event.sourcePID, ::getpid());
        EXPECT_EQ(event.sourceUserData, 0x1234);
    }
    // xdotool is another XTest client: its key is the owner's as far as the
    // helper can tell. (Its pointer moves are warps, which raise no input event.)
    seen.clear();
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "key", "shift"}));
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front().type, EventType::flagsChanged);
    EXPECT_EQ(seen.front().sourcePID, 0);
    EXPECT_EQ(seen.front().sourceUserData, 0);
    // An empty ledger means every injection recorded by the helper was matched to its returning
    // event.
    EXPECT_EQ(desktop->ledger().size(), 0u) << "every own event was matched";
}

// A desktop on the nested server receives the outer helper's XTest moves through its own virtual
// devices. It must treat them as physical input, while its own injections still carry its pid.
TEST_F(X11DesktopTest, OwnerInputThroughANonXTestDeviceIsPhysical) {
    // The nested Xephyr server sees input from its own virtual devices, which
    // is what a real mouse looks like to the helper.
    X11Desktop nested(loop, session->nestedDisplay);
    std::vector<Event> seen;
    auto tap =
        nested.createListenOnlyTap(EventTapLocation::session, eventMaskBit(EventType::mouseMoved),
                                   [&](const Event& event) { seen.push_back(event); });
    ASSERT_TRUE(tap);
    tap->addToRunLoop();
    tap->setEnabled(true);
    std::optional<x11::TopLevel> xephyr;
    ASSERT_TRUE(waitUntil([&] {
        // Xephyr's window is found on the outer display by its class; only a viewable one can
        // receive the pointer.
        for (const auto& window : desktop->topLevels()) {
            if (window.className == "Xephyr" && window.viewable) {
                xephyr = window;
            }
        }
        return xephyr.has_value();
    }));
    // The owner moves the mouse over the Xephyr window on the outer display,
    // raised above the test app and xterm.
    XRaiseWindow(desktop->mainConnection(), xephyr->frame);
    XSync(desktop->mainConnection(), False);
    Point inside = center(xephyr->bounds);
    // Up to three moves at slightly shifted points, each followed by up to 10 seconds of waiting,
    // until the nested tap sees one.
    for (int i = 0; i < 3 && seen.empty(); ++i) {
        postMouse(EventType::mouseMoved, Point{inside.x + 10 * i, inside.y + 5 * i});
        pumpUntil([&] { return !seen.empty(); }, 10);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().sourcePID, 0);
    EXPECT_EQ(seen.front().sourceUserData, 0);
    // The nested desktop's own injection is still its own.
    seen.clear();
    auto own =
        nested.createMouseEvent(nullptr, EventType::mouseMoved, Point{20, 30}, MouseButton::left);
    // 0x77 marks the nested desktop's own move so it can be told apart from any move still
    // arriving from the outer desktop.
    own->sourceUserData = 0x77;
    nested.post(EventTapLocation::hid, *own);
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(seen.begin(), seen.end(),
                           [](const Event& e) { return e.sourceUserData == 0x77; });
    }));
    EXPECT_EQ(seen.back().sourcePID, ::getpid());
}

// The stop hot key fires for a chord typed by another client, also with Caps Lock on and while
// another client holds the keyboard. The same chord injected by the helper itself does not fire
// it.
TEST_F(X11DesktopTest, StopHotKeyFiresForTheOwnerButNotForTheHelpersOwnChord) {
    std::vector<HotKeyID> pressed;
    // The handler records each hot key id it is given and reports the event as handled.
    auto handler = desktop->installApplicationEventHandler(
        eventClassKeyboard, eventHotKeyPressed, [&](const HotKeyEvent& event) {
            if (event.hotKeyID) {
                pressed.push_back(*event.hotKeyID);
            }
            return noErr;
        });
    ASSERT_TRUE(handler);
    // The owner reads the chord the way X desktops write it (the pill's hint).
    EXPECT_EQ(
        desktop->shortcutLabel(
            HotKeyModifiers::control | HotKeyModifiers::option | HotKeyModifiers::command, "."),
        "Ctrl+Alt+Super+.");
    HotKeyID id{0x4d69726c, 1};
    // Key code 47 is the period, as in the key translation table.
    auto hotKey = desktop->registerHotKey(
        47, HotKeyModifiers::control | HotKeyModifiers::option | HotKeyModifiers::command, id);
    ASSERT_TRUE(hotKey);
    // A second registration of the same chord is refused (the grab is taken).
    X11Desktop other(loop);
    EXPECT_FALSE(other.registerHotKey(
        47, HotKeyModifiers::control | HotKeyModifiers::option | HotKeyModifiers::command, id));

    // The helper's own chord first, then the owner's (another XTest client).
    for (std::uint16_t code : {59, 58, 55}) {
        postKey(code, true);
    }
    postKey(47, true);
    postKey(47, false);
    for (std::uint16_t code : {55, 58, 59}) {
        postKey(code, false);
    }
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "key", "ctrl+alt+super+period"}));
    ASSERT_TRUE(pumpUntil([&] { return !pressed.empty(); }));
    // Events come in order: had the own chord fired, it would already be here.
    pumpUntil([] { return false; }, 0.5);
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed.front(), id);
    // With Caps Lock on the chord still counts (every lock variant is grabbed).
    ASSERT_TRUE(session->run(
        {"/usr/bin/xdotool", "key", "Caps_Lock", "ctrl+alt+super+period", "Caps_Lock"}));
    EXPECT_TRUE(pumpUntil([&] { return pressed.size() == 2; }));
    // While another client holds the keyboard (a menu, a locker, a remote
    // viewer) the grab cannot fire; the raw events still stop the helper.
    Display* grabber = XOpenDisplay(session->display.c_str());
    ASSERT_TRUE(grabber);
    ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync,
                            GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(grabber, False);
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "key", "ctrl+alt+super+period"}));
    EXPECT_TRUE(pumpUntil([&] { return pressed.size() == 3; }));
    // The grab is released and its connection closed so later tests get the keyboard back.
    XUngrabKeyboard(grabber, CurrentTime);
    XCloseDisplay(grabber);
}

// A panel receives clicks made by another client and reports them in panel and screen coordinates.
// Once set to ignore the mouse, it must receive none.
TEST_F(X11DesktopTest, PanelReceivesTheOwnersClicksUnlessItIgnoresTheMouse) {
    double screenHeight = desktop->screens().front().frame.height;
    // The pill spans 900 to 1020 across and 600 to 640 down in top-left coordinates. The xdotool
    // click at 930, 610 therefore lands 30 in and 10 down.
    Rect pillTopLeft{900, 600, 120, 40};
    auto pill = desktop->makePanel(flippedRect(pillTopLeft, screenHeight));
    PanelSettings settings;
    // Level 101 keeps the pill above the other windows the click could otherwise reach.
    settings.level = 101;
    pill->configure(settings);
    pill->contentLayer()->setDrawCallback([](cairo_t* cairo, Size) {
        cairo_set_source_rgb(cairo, 0.1, 0.1, 0.1);
        cairo_paint(cairo);
    });
    std::vector<PanelMouseEvent> events;
    pill->setMouseHandler([&](const PanelMouseEvent& event) { events.push_back(event); });
    pill->orderFrontRegardless();
    EXPECT_TRUE(pill->isVisible());
    Point inside{pillTopLeft.x + 30, pillTopLeft.y + 10};
    ASSERT_TRUE(
        session->run({"/usr/bin/xdotool", "mousemove", "--sync", "930", "610", "click", "1"}));
    auto sawKind = [&](PanelMouseEvent::Kind kind) {
        return std::any_of(events.begin(), events.end(),
                           [&](const auto& event) { return event.kind == kind; });
    };
    ASSERT_TRUE(pumpUntil([&] { return sawKind(PanelMouseEvent::Kind::up); }));
    for (const auto& event : events) {
        if (event.kind == PanelMouseEvent::Kind::down) {
            // The location is relative to the pill's top-left corner, (30, 10). The screen
            // location is in bottom-left coordinates, (930, screenHeight − 610).
            EXPECT_EQ(event.location, (Point{inside.x - pillTopLeft.x, inside.y - pillTopLeft.y}));
            EXPECT_EQ(event.screenLocation, (Point{inside.x, screenHeight - inside.y}));
        }
    }
    // A click-through panel lets the same click reach what lies below.
    settings.ignoresMouseEvents = true;
    pill->configure(settings);
    events.clear();
    // This click at 935, 612 is the one that must pass through the pill.
    ASSERT_TRUE(
        session->run({"/usr/bin/xdotool", "mousemove", "--sync", "935", "612", "click", "1"}));
    // The click's own raw events prove it happened before the check.
    std::vector<Event> seen;
    // The tap is created only after that click, so a third click is sent for it to see.
    auto tap = desktop->createListenOnlyTap(EventTapLocation::session,
                                            eventMaskBit(EventType::leftMouseDown),
                                            [&](const Event& event) { seen.push_back(event); });
    tap->addToRunLoop();
    tap->setEnabled(true);
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "click", "1"}));
    // Events arrive in order, so once the third click's raw press has been seen, the second click
    // has been delivered too. The extra 0.3 s lets any panel event still in flight arrive.
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
    pumpUntil([] { return false; }, 0.3);
    EXPECT_FALSE(sawKind(PanelMouseEvent::Kind::down));
    pill->orderOut();
    EXPECT_FALSE(pill->isVisible());
}

// makeDesktop picks its backend from MIRL_DESKTOP, DISPLAY and MIRL_DESKTOP_SCENE. Each case sets
// them, checks the backend's name and restores the session's values before the next case.
TEST_F(X11DesktopTest, BackendChoiceFollowsTheEnvironment) {
    struct {
        const char* desktop;
        const char* display;
        const char* scene;
        const char* backend;
    } kCases[] = {
        {"x11", nullptr, nullptr, "x11"},
        {nullptr, nullptr, nullptr, "x11"},  // DISPLAY is the session's
        {"virtual", nullptr, nullptr, "virtual"},
        {nullptr, "", nullptr, "virtual"},            // no display: the virtual desktop
        {nullptr, nullptr, "scene.json", "virtual"},  // a scene is for the virtual desktop
    };
    // The scene file describes one 800 by 600 display and no apps; only its path is passed in the
    // environment.
    std::string scene = session->directory + "/scene.json";
    std::ofstream(scene) << R"({"displays":[{"frame":[0,0,800,600]}],"apps":[]})";
    std::string display = session->display;
    for (const auto& test : kCases) {
        if (test.desktop) {
            ::setenv("MIRL_DESKTOP", test.desktop, 1);
        } else {
            ::unsetenv("MIRL_DESKTOP");
        }
        // Any non-null display field means DISPLAY is removed for this case.
        if (test.display) {
            ::unsetenv("DISPLAY");
        }
        if (test.scene) {
            ::setenv("MIRL_DESKTOP_SCENE", scene.c_str(), 1);
        }
        auto chosen = makeDesktop(loop);
        EXPECT_STREQ(chosen->backendName(), test.backend)
            << (test.desktop ? test.desktop : "(unset)") << " scene " << (test.scene != nullptr);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("MIRL_DESKTOP_SCENE");
    }
    ::unsetenv("MIRL_DESKTOP");
    // An X server that cannot be reached is a start-up failure of its own kind.
    ::setenv("MIRL_DESKTOP", "x11", 1);
    ::setenv("DISPLAY", ":999", 1);
    // With MIRL_DESKTOP forcing x11 and DISPLAY pointing at :999, which the test expects to be
    // unreachable, construction must throw DisplayUnreachableError.
    EXPECT_THROW(makeDesktop(loop), DisplayUnreachableError);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("MIRL_DESKTOP");
}

// The screen saver extension and the D-Bus ActiveChanged signal both lock and unlock the session.
// The test checks the notifications and the session dictionary's locked flag.
TEST_F(X11DesktopTest, LockSignalsLockTheConsoleAndNotify) {
    std::vector<Notification> received;
    auto locked = desktop->observe(Notification::screenIsLocked, [&](const NotificationInfo& info) {
        received.push_back(info.name);
    });
    auto unlocked =
        desktop->observe(Notification::screenIsUnlocked,
                         [&](const NotificationInfo& info) { received.push_back(info.name); });
    // The lock is read from the session dictionary; a missing dictionary or key counts as
    // unlocked.
    auto isLocked = [&] {
        auto dictionary = desktop->copyCurrentDictionary();
        const JSONValue* value = dictionary ? dictionary->find(sessionScreenIsLockedKey) : nullptr;
        return value && value->boolPayload();
    };
    ASSERT_FALSE(isLocked());
    auto dictionary = desktop->copyCurrentDictionary();
    // The session must report itself on the console from the start.
    ASSERT_TRUE(dictionary && dictionary->find(sessionOnConsoleKey));
    EXPECT_TRUE(dictionary->find(sessionOnConsoleKey)->boolPayload());

    auto screenSaver = [](const char* sender, bool active) {
        return X11Session::busSignal(sender, "/org/freedesktop/ScreenSaver",
                                     "org.freedesktop.ScreenSaver", "ActiveChanged", "(b)",
                                     active ? "[true]" : "[false]");
    };
    struct {
        std::vector<std::string> lock;
        std::vector<std::string> unlock;
    } kCases[] = {
        {{"/usr/bin/xset", "s", "activate"}, {"/usr/bin/xset", "s", "reset"}},
        {screenSaver("org.freedesktop.ScreenSaver", true),
         screenSaver("org.freedesktop.ScreenSaver", false)},
    };
    for (const auto& source : kCases) {
        received.clear();
        // The D-Bus watcher may still be subscribing right after start.
        bool gotLock = false;
        // Up to five lock attempts with five seconds each, since a signal sent before the watcher
        // subscribes is lost.
        for (int attempt = 0; attempt < 5 && !gotLock; ++attempt) {
            ASSERT_TRUE(session->run(source.lock)) << source.lock[0];
            gotLock = pumpUntil([&] { return !received.empty(); }, 5);
        }
        ASSERT_TRUE(gotLock) << source.lock[0];
        EXPECT_EQ(received.front(), Notification::screenIsLocked);
        EXPECT_TRUE(isLocked());
        // A client that does not own the screen saver's name cannot unlock.
        ASSERT_TRUE(session->run(screenSaver("-", false)));
        // The wait is expected to time out: a second notification within 1.5 s would mean the
        // unowned signal was obeyed.
        pumpUntil([&] { return received.size() >= 2; }, 1.5);
        EXPECT_EQ(received.size(), 1u) << "an impostor's signal was heard";
        EXPECT_TRUE(isLocked());
        ASSERT_TRUE(session->run(source.unlock));
        ASSERT_TRUE(pumpUntil([&] { return received.size() >= 2; }));
        EXPECT_EQ(received.back(), Notification::screenIsUnlocked);
        EXPECT_FALSE(isLocked());
    }
}

// An open completes only once the started app's window is listed. A pending open whose app never
// shows a window must be freed without its completion running when the desktop and its loop end.
TEST_F(X11DesktopTest, OpeningAnAppWaitsForItsWindowAndAnEndedLoopDropsThatWait) {
    // Desktop entries are read when a desktop starts, so this one starts its own.
    const std::string data = session->directory + "/open-data";
    // Each desktop entry is written as a minimal application file whose Exec line is the command
    // to run.
    std::filesystem::create_directories(data + "/applications");
    struct {
        const char* id;
        const char* exec;
    } kEntries[] = {{"mirl-open-term", "/usr/bin/xterm -T Opened -geometry 30x4"},
                    {"mirl-open-silent", "/bin/sleep 3"}};
    for (const auto& entry : kEntries) {
        std::ofstream(data + "/applications/" + entry.id + ".desktop")
            << "[Desktop Entry]\nType=Application\nName=" << entry.id << "\nExec=" << entry.exec
            << "\n";
    }
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // The desktop gets its own loop so the test can destroy both while an open is still pending.
    auto opened = std::make_unique<MainRunLoop>();
    // XDG_DATA_HOME is set only around this construction, since the entries are read then and
    // other desktops must not see them.
    auto local = std::make_unique<X11Desktop>(*opened);
    ::unsetenv("XDG_DATA_HOME");
    auto open = [&](const char* id, std::function<void(OpenResult)> completion) {
        OpenConfiguration configuration;
        // The opened app is not activated, so it does not take the focus from the shared app.
        configuration.activates = false;
        local->openApplication(data + "/applications/" + id + ".desktop", configuration,
                               std::move(completion));
    };

    std::optional<OpenResult> result;
    open("mirl-open-term", [&](OpenResult r) { result = std::move(r); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only this desktop's loop is run, for up to 30 seconds, since its completion is posted there.
    while (!result && std::chrono::steady_clock::now() < end) {
        opened->context().run_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->application) << (result->error ? result->error->what() : "");
    const pid_t term = result->application->processIdentifier;
    EXPECT_GT(term, 0);
    // The window must already be listed when the completion runs, not merely the process started.
    EXPECT_TRUE(windowOf(term).has_value()) << "reported before its window showed";
    ::kill(term, SIGTERM);

    // An app that never shows a window keeps the open waiting; a loop that
    // ends meanwhile must free that wait and its completion.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    open("mirl-open-silent", [&called, token](OpenResult) { called = true; });
    // After this reset the completion holds the only reference to the token.
    token.reset();
    opened->context().run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(called);
    // After 300 ms the completion has not run and is still stored.
    EXPECT_FALSE(watch.expired());
    // The desktop is dropped before the loop it runs on.
    local.reset();
    opened.reset();
    EXPECT_FALSE(called);
    // The token has expired, so the completion was destroyed with the desktop and loop without
    // ever being called.
    EXPECT_TRUE(watch.expired()) << "the pending open outlived its loop";
}

}  // namespace
}  // namespace mirl::x11test
