#pragma once

// The desktop the helper runs on: every window-server, workspace,
// accessibility, input and overlay facility the helper's services use, in one
// object. The services above are written once against these interfaces; a
// backend (the virtual desktop, a real X11 desktop) implements all of them.
//
// Ownership: start-up owns the one Desktop for the life of the process; the
// services keep references to it and to its parts, never copies. The parts
// live exactly as long as the Desktop.
//
// Threading: unless a part's header says otherwise, call it on the main
// thread (the thread that runs the main run loop). Callbacks, notifications,
// tap events, hot-key handlers, timers and animation completions all arrive on
// the main run loop. Accessibility calls may come from any thread.

#include "Accessibility.hpp"
#include "Clock.hpp"
#include "ConsoleSession.hpp"
#include "Events.hpp"
#include "HotKeys.hpp"
#include "Notifications.hpp"
#include "Panels.hpp"
#include "ScreenCapture.hpp"
#include "WindowList.hpp"
#include "Workspace.hpp"

namespace mirl::platform {

class Desktop {
  public:
    virtual ~Desktop() = default;

    // "virtual" or "x11".
    virtual const char* backendName() const = 0;

    virtual Clock& clock() = 0;
    virtual Application& application() = 0;
    virtual ConsoleSession& consoleSession() = 0;
    virtual Workspace& workspace() = 0;
    virtual NotificationCenter& notifications() = 0;
    virtual WindowList& windowList() = 0;
    virtual ScreenCapture& screenCapture() = 0;
    virtual Accessibility& accessibility() = 0;
    virtual Events& events() = 0;
    virtual HotKeys& hotKeys() = 0;
    virtual Panels& panels() = 0;
    virtual UserDefaults& userDefaults() = 0;
};

}  // namespace mirl::platform
