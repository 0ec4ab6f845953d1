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
#include "X11/X11Desktop.hpp"
#include "X11Session.hpp"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirl::x11test {
namespace {

using namespace mirl::platform;
using mirl::platform::x11::X11Desktop;

X11Session* session = nullptr;

class SessionEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        session = new X11Session();
        if (session->skipReason.empty() && session->failure.empty()) {
            ::setenv("DISPLAY", session->display.c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", session->busAddress.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", session->directory.c_str(), 1);
        }
    }
    void TearDown() override {
        delete session;
        session = nullptr;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

class X11DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!session->skipReason.empty()) {
            GTEST_SKIP() << session->skipReason;
        }
        ASSERT_TRUE(session->failure.empty()) << session->failure;
        desktop = std::make_unique<X11Desktop>(loop);
    }
    void TearDown() override { desktop.reset(); }

    // Runs the main loop until `condition` holds (generous time-out).
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 30) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            loop.context().run_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool appSaid(const std::string& line) {
        auto lines = session->appLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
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
    std::vector<Found> tree(pid_t pid) {
        std::vector<Found> out;
        AXResult windows =
            desktop->copyAttributeValue(desktop->applicationElement(pid), ax::windows);
        if (!windows.elements() || windows.elements()->empty()) {
            return out;
        }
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
    void postKey(std::uint16_t code, bool down, std::u16string text = {}) {
        auto event = desktop->createKeyboardEvent(nullptr, code, down);
        ASSERT_TRUE(event);
        event->sourceUserData = 0x5eed;
        if (!text.empty()) {
            event->setUnicodeString(text);
        }
        desktop->post(EventTapLocation::hid, *event);
    }
    static Point center(const Rect& rect) {
        return Point{rect.x + rect.width / 2, rect.y + rect.height / 2};
    }

    MainRunLoop loop;
    std::unique_ptr<X11Desktop> desktop;
};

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
    std::optional<ShareableContentResult> content;
    desktop->getShareableContent({}, [&](ShareableContentResult result) { content = result; });
    ASSERT_TRUE(pumpUntil([&] { return content.has_value(); }));
    ASSERT_TRUE(content->content);
    ASSERT_EQ(content->content->displays.size(), 2u);
    EXPECT_EQ(content->content->displays[1].frame, monitors[1].frame);
    EXPECT_EQ(content->content->displays[1].displayID, monitors[1].id);
}

TEST_F(X11DesktopTest, ADisplayChangeIsNotified) {
    int changes = 0;
    auto token = desktop->observe(Notification::screenParametersChanged,
                                  [&](const NotificationInfo&) { ++changes; });
    ASSERT_TRUE(session->run(
        {"/usr/bin/xrandr", "--setmonitor", "extra", "400/100x300/80+1280+400", "none"}));
    EXPECT_TRUE(pumpUntil([&] { return changes > 0; }));
    EXPECT_EQ(desktop->monitors().size(), 3u);
    changes = 0;
    ASSERT_TRUE(session->run({"/usr/bin/xrandr", "--delmonitor", "extra"}));
    EXPECT_TRUE(pumpUntil([&] { return changes > 0; }));
    EXPECT_EQ(desktop->monitors().size(), 2u);
}

TEST_F(X11DesktopTest, WindowListFollowsTheServersStackingOrder) {
    ASSERT_TRUE(waitUntil([&] { return windowOf(session->xtermPid).has_value(); }));
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk);
    EXPECT_EQ(gtk->title, "Mirl X11 Test");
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
    double screenHeight = desktop->screens().front().frame.height;
    Rect panelTopLeft{gtk->bounds.x + 20, gtk->bounds.y + 150, 100, 60};
    auto panel = desktop->makePanel(flippedRect(panelTopLeft, screenHeight));
    PanelSettings settings;
    settings.level = 25;
    settings.ignoresMouseEvents = true;
    panel->configure(settings);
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
    ASSERT_TRUE(pumpUntil(
        [&] { return rootPixel(underXterm) == 0xFF00FF && rootPixel(underPanel) == 0xFF0000; }));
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
    int magenta = 0, red = 0, blue = 0;
    for (std::uint32_t pixel : image.pixels) {
        magenta += (pixel & 0xFFFFFF) == 0xFF00FF;
        red += (pixel & 0xFFFFFF) == 0xFF0000;
        // The drag area paints itself (0.2, 0.5, 0.9), give or take rounding.
        int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        blue += std::abs(r - 51) <= 2 && std::abs(g - 128) <= 2 && std::abs(b - 230) <= 2;
    }
    EXPECT_EQ(magenta, 0) << "xterm pixels in the capture";
    EXPECT_EQ(red, 0) << "overlay pixels in the capture";
    EXPECT_GT(blue, 1000) << "the window's own drawing is missing";
    if (auto png = PNGEncoder::encode(image)) {
        std::ofstream(std::filesystem::path(MIRL_X11_ARTIFACTS) / "x11-window-capture.png",
                      std::ios::binary)
            << *png;
    }
    panel->orderOut();
}

TEST_F(X11DesktopTest, MinimisedWindowsAreNotListedOnScreenAndNotCaptured) {
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk && gtk->viewable);
    std::string id = std::to_string(gtk->client);
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "windowminimize", "--sync", id}));
    ASSERT_TRUE(waitUntil([&] {
        auto window = windowOf(session->appPid);
        return window && !window->viewable;
    }));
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

TEST_F(X11DesktopTest, AccessibilityTreeMarksThePasswordFieldSecure) {
    ASSERT_TRUE(desktop->isProcessTrusted(false));
    auto gtk = windowOf(session->appPid);
    ASSERT_TRUE(gtk);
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
    AXElement element;
    std::vector<AXResult> results;
};
const std::string_view kObservedAttributes[] = {ax::role,  ax::subrole, ax::position,
                                                ax::size,  ax::title,   ax::description,
                                                ax::value, ax::children};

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

AXTreeRequest observationRequest() {
    AXTreeRequest request;
    request.attributes.assign(std::begin(kObservedAttributes), std::end(kObservedAttributes));
    request.secretAttributes = {ax::title, ax::description, ax::value};
    request.isSecret = [](const AXResult& role, const AXResult&) {
        return !role.string() || *role.string() == ax::secureTextFieldRole;
    };
    request.maxDepth = 30;
    request.maxElements = 4096;
    request.budgetSeconds = 10;
    return request;
}

TEST_F(X11DesktopTest, BulkTreeReadGivesWhatSingleReadsGive) {
    ASSERT_TRUE(findRole(session->appPid, std::string(ax::secureTextFieldRole)));
    auto window =
        desktop->copyAttributeValue(desktop->applicationElement(session->appPid), ax::windows);
    ASSERT_TRUE(window.elements() && !window.elements()->empty());
    const AXElement root = window.elements()->front();

    std::vector<ReadElement> live = readAll(*desktop, root);
    std::vector<ReadElement> bulk;
    {
        auto snapshot = desktop->prefetchTree(root, observationRequest());
        ASSERT_TRUE(snapshot);
        bulk = readAll(*desktop, root);
    }
    ASSERT_EQ(bulk.size(), live.size());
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
        sawText |= live[i].results[6].string() && *live[i].results[6].string() == "Row 7";
    }
    EXPECT_TRUE(sawSecure);
    EXPECT_TRUE(sawText);
}

TEST_F(X11DesktopTest, BulkReadAnswersOnlyItsOwnThreadAndOnlyWhileItLasts) {
    auto entry = findRole(session->appPid, "AXTextField", "Name");
    auto secure = findRole(session->appPid, std::string(ax::secureTextFieldRole));
    ASSERT_TRUE(entry && secure);
    auto window =
        desktop->copyAttributeValue(desktop->applicationElement(session->appPid), ax::windows);
    ASSERT_TRUE(window.elements() && !window.elements()->empty());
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
        EXPECT_TRUE(waitUntil([&] { return valueOf(secure->element).size() > 7 * 3; }))
            << valueOf(secure->element);
    }
    // Once the read ends, its answers are gone.
    EXPECT_EQ(valueOf(entry->element), "after");
    EXPECT_EQ(
        desktop->setAttributeValue(secure->element, ax::value, AXValue(std::string("hunter2"))),
        AXError::success);
}

TEST_F(X11DesktopTest, BulkReadOfAHungAppEndsWithinTheTimeOutAndFailsAsSingleReadsDo) {
    auto button = findRole(session->appPid, "AXButton", "Press me");
    ASSERT_TRUE(button);
    auto app = desktop->applicationElement(session->appPid);
    auto window = desktop->copyAttributeValue(app, ax::windows);
    ASSERT_TRUE(window.elements() && !window.elements()->empty());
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
        try {
            controller.request(c.name);
            ADD_FAILURE() << "no failure";
        } catch (const mirl::HelperFailure& failure) {
            EXPECT_EQ(failure, c.expected);
            EXPECT_EQ(failure.code, "invalid_params");
        }
    }
}

TEST_F(X11DesktopTest, PressAndFocusThroughAccessibility) {
    auto button = findRole(session->appPid, "AXButton", "Press me");
    ASSERT_TRUE(button);
    int before = 0;
    for (const auto& line : session->appLines()) {
        before += line.rfind("clicked ", 0) == 0;
    }
    ASSERT_EQ(desktop->performAction(button->element, ax::press), AXError::success);
    EXPECT_TRUE(waitUntil([&] { return appSaid("clicked " + std::to_string(before + 1)); }));
    EXPECT_EQ(desktop->performAction(button->element, "AXShowMenu"), AXError::actionUnsupported);

    ASSERT_TRUE(desktop->activate(session->appPid));
    auto entry = findRole(session->appPid, "AXTextField");
    ASSERT_TRUE(entry);
    ASSERT_EQ(desktop->setAttributeValue(entry->element, ax::focused, AXValue(true)),
              AXError::success);
    EXPECT_TRUE(waitUntil([&] {
        auto focused = desktop->copyAttributeValue(desktop->applicationElement(session->appPid),
                                                   ax::focusedUIElement);
        return focused.element() && *focused.element() == entry->element;
    }));
}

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
        for (std::size_t at = 0; at < typed.text.size(); at += maxUnicodeUnitsPerEvent) {
            std::u16string piece = typed.text.substr(at, maxUnicodeUnitsPerEvent);
            postKey(0, true, piece);
            postKey(0, false, piece);
        }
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
    scrollAt(-120);
    std::string scrolled;
    ASSERT_TRUE(pumpUntil([&] { return appSaidPrefix("scroll ", &scrolled); }));
    EXPECT_GT(std::stoi(scrolled.substr(7)), 0);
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
    std::istringstream words(dragged.substr(5));
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, moves = 0;
    words >> x0 >> y0 >> x1 >> y1 >> moves;
    EXPECT_EQ(x0, static_cast<int>(from.x));
    EXPECT_EQ(y0, static_cast<int>(from.y));
    EXPECT_EQ(x1, static_cast<int>(to.x));
    EXPECT_EQ(y1, static_cast<int>(to.y));
    EXPECT_GE(moves, 1);
}

TEST_F(X11DesktopTest, TapTellsTheHelpersOwnInputFromAnotherXTestClient) {
    std::vector<Event> seen;
    auto tap = desktop->createListenOnlyTap(
        EventTapLocation::session,
        eventMaskBit(EventType::mouseMoved) | eventMaskBit(EventType::leftMouseDown) |
            eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::flagsChanged),
        [&](const Event& event) { seen.push_back(event); });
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
    EXPECT_EQ(desktop->ledger().size(), 0u) << "every own event was matched";
}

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
    own->sourceUserData = 0x77;
    nested.post(EventTapLocation::hid, *own);
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(seen.begin(), seen.end(),
                           [](const Event& e) { return e.sourceUserData == 0x77; });
    }));
    EXPECT_EQ(seen.back().sourcePID, ::getpid());
}

TEST_F(X11DesktopTest, StopHotKeyFiresForTheOwnerButNotForTheHelpersOwnChord) {
    std::vector<HotKeyID> pressed;
    auto handler = desktop->installApplicationEventHandler(
        eventClassKeyboard, eventHotKeyPressed, [&](const HotKeyEvent& event) {
            if (event.hotKeyID) {
                pressed.push_back(*event.hotKeyID);
            }
            return noErr;
        });
    ASSERT_TRUE(handler);
    HotKeyID id{0x4d69726c, 1};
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
    XUngrabKeyboard(grabber, CurrentTime);
    XCloseDisplay(grabber);
}

TEST_F(X11DesktopTest, PanelReceivesTheOwnersClicksUnlessItIgnoresTheMouse) {
    double screenHeight = desktop->screens().front().frame.height;
    Rect pillTopLeft{900, 600, 120, 40};
    auto pill = desktop->makePanel(flippedRect(pillTopLeft, screenHeight));
    PanelSettings settings;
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
            EXPECT_EQ(event.location, (Point{inside.x - pillTopLeft.x, inside.y - pillTopLeft.y}));
            EXPECT_EQ(event.screenLocation, (Point{inside.x, screenHeight - inside.y}));
        }
    }
    // A click-through panel lets the same click reach what lies below.
    settings.ignoresMouseEvents = true;
    pill->configure(settings);
    events.clear();
    ASSERT_TRUE(
        session->run({"/usr/bin/xdotool", "mousemove", "--sync", "935", "612", "click", "1"}));
    // The click's own raw events prove it happened before the check.
    std::vector<Event> seen;
    auto tap = desktop->createListenOnlyTap(EventTapLocation::session,
                                            eventMaskBit(EventType::leftMouseDown),
                                            [&](const Event& event) { seen.push_back(event); });
    tap->addToRunLoop();
    tap->setEnabled(true);
    ASSERT_TRUE(session->run({"/usr/bin/xdotool", "click", "1"}));
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
    pumpUntil([] { return false; }, 0.3);
    EXPECT_FALSE(sawKind(PanelMouseEvent::Kind::down));
    pill->orderOut();
    EXPECT_FALSE(pill->isVisible());
}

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
    std::string scene = session->directory + "/scene.json";
    std::ofstream(scene) << R"({"displays":[{"frame":[0,0,800,600]}],"apps":[]})";
    std::string display = session->display;
    for (const auto& test : kCases) {
        if (test.desktop) {
            ::setenv("MIRL_DESKTOP", test.desktop, 1);
        } else {
            ::unsetenv("MIRL_DESKTOP");
        }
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
    EXPECT_THROW(makeDesktop(loop), DisplayUnreachableError);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("MIRL_DESKTOP");
}

TEST_F(X11DesktopTest, LockSignalsLockTheConsoleAndNotify) {
    std::vector<Notification> received;
    auto locked = desktop->observe(Notification::screenIsLocked, [&](const NotificationInfo& info) {
        received.push_back(info.name);
    });
    auto unlocked =
        desktop->observe(Notification::screenIsUnlocked,
                         [&](const NotificationInfo& info) { received.push_back(info.name); });
    auto isLocked = [&] {
        auto dictionary = desktop->copyCurrentDictionary();
        const JSONValue* value = dictionary ? dictionary->find(sessionScreenIsLockedKey) : nullptr;
        return value && value->boolPayload();
    };
    ASSERT_FALSE(isLocked());
    auto dictionary = desktop->copyCurrentDictionary();
    ASSERT_TRUE(dictionary && dictionary->find(sessionOnConsoleKey));
    EXPECT_TRUE(dictionary->find(sessionOnConsoleKey)->boolPayload());

    struct {
        std::vector<std::string> lock;
        std::vector<std::string> unlock;
    } kCases[] = {
        {{"/usr/bin/xset", "s", "activate"}, {"/usr/bin/xset", "s", "reset"}},
        {{"/usr/bin/dbus-send", "--session", "--type=signal", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true"},
         {"/usr/bin/dbus-send", "--session", "--type=signal", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:false"}},
    };
    for (const auto& source : kCases) {
        received.clear();
        // The D-Bus watcher may still be subscribing right after start.
        bool gotLock = false;
        for (int attempt = 0; attempt < 5 && !gotLock; ++attempt) {
            ASSERT_TRUE(session->run(source.lock)) << source.lock[0];
            gotLock = pumpUntil([&] { return !received.empty(); }, 5);
        }
        ASSERT_TRUE(gotLock) << source.lock[0];
        EXPECT_EQ(received.front(), Notification::screenIsLocked);
        EXPECT_TRUE(isLocked());
        ASSERT_TRUE(session->run(source.unlock));
        ASSERT_TRUE(pumpUntil([&] { return received.size() >= 2; }));
        EXPECT_EQ(received.back(), Notification::screenIsUnlocked);
        EXPECT_FALSE(isLocked());
    }
}

}  // namespace
}  // namespace mirl::x11test
