#pragma once

// What the X server says about its windows and monitors, read in batches.
//
// Xlib answers one request per round trip, and listing a desktop takes about
// ten requests per top-level window, so a list of twenty windows waited on the
// server two hundred times. This catalogue sends every request of one stage
// (all root children, then all their frame children, ...) before it waits for
// the first reply, over the XCB connection underneath the desktop's Xlib
// display. A reply that comes back as an error (a window that went away
// between two stages, or between two requests of one stage) drops that window
// alone; it never ends the listing.
//
// Threading: any thread (the main thread lists and captures, accessibility
// workers match window frames); calls are serialised by one lock.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Geometry.hpp"

struct _XDisplay;
struct xcb_connection_t;
struct xcb_query_tree_reply_t;

namespace mirl::platform::x11 {

// One monitor: its RandR name atom (the display ID) and its rectangle in
// root-window pixels.
struct Monitor {
    std::uint32_t id = 0;
    Rect frame;
    bool primary = false;
};

// One top-level window as the server stacks it.
struct TopLevel {
    unsigned long client = 0;  // the application's window: its number
    unsigned long frame = 0;   // the child of the root that holds it
    pid_t pid = 0;             // 0 when the window does not say
    std::string title;
    std::string className;  // WM_CLASS class part
    Rect bounds;            // client area in root coordinates
    bool viewable = false;
    bool helperPanel = false;  // one of this process's overlay panels
    int layer = 0;
};

// A window a capture reads: where it is, and how its pixels are laid out.
struct CaptureWindow {
    TopLevel window;  // client, frame, bounds and viewable are set
    std::uint32_t visual = 0;
    int depth = 0;
};

class WindowCatalogue {
  public:
    // What a reading includes.
    enum Part : unsigned {
        windows = 1,
        monitors = 2,
        activeWindow = 4,
    };
    struct Snapshot {
        std::vector<TopLevel> windows;  // bottom to top
        std::vector<Monitor> monitors;  // the primary first
        unsigned long active = 0;       // the active client window, 0 when none
    };
    struct CaptureSet {
        std::vector<CaptureWindow> windows;  // back to front
        std::vector<Monitor> monitors;
    };

    // Reads over `display`'s own connection. `helperPid` is given to the
    // overlay panels this process tagged.
    WindowCatalogue(_XDisplay* display, pid_t helperPid);
    WindowCatalogue(const WindowCatalogue&) = delete;
    WindowCatalogue& operator=(const WindowCatalogue&) = delete;

    // The parts asked for (a combination of `Part`s), each as of this call.
    Snapshot read(unsigned parts);
    // The listed client windows that still exist, in stacking order, and the
    // monitors; what the last reading learnt about frames saves a walk up the
    // tree, and is checked against the server, never trusted.
    CaptureSet captureWindows(const std::vector<std::uint32_t>& clients);

    // Runs after each stage of a window listing has been collected, with the
    // stage's number (1: the root's children, 2: their details). Tests use it
    // to change the server's windows between two stages.
    void setStageHook(std::function<void(int stage)> hook);

  private:
    struct Requests;
    std::vector<TopLevel> listWindows(const Requests& requests,
                                      const xcb_query_tree_reply_t& rootTree, bool managed);
    // The monitors in a RandR monitor reply (`reply` may be null), with the
    // fallbacks when it lists none.
    std::vector<Monitor> monitorsFrom(void* reply);
    unsigned long focusedClient(std::uint32_t focus, const std::vector<TopLevel>& windows);
    void stage(int number);

    _XDisplay* display_;
    xcb_connection_t* connection_;
    std::uint32_t root_ = 0;
    pid_t helperPid_;
    bool hasRandr_ = false;
    std::uint32_t atoms_[8] = {};
    std::mutex mutex_;
    std::function<void(int)> stageHook_;
    // Client window to the root child holding it, from the last listing.
    std::unordered_map<std::uint32_t, std::uint32_t> frameOf_;
};

}  // namespace mirl::platform::x11
