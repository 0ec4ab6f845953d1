#pragma once

// Watches the D-Bus lock and session signals of a Linux desktop on a GLib
// main loop of its own: org.freedesktop.ScreenSaver's ActiveChanged on the
// session bus, and login1's Lock, Unlock and PropertiesChanged (LockedHint,
// Active) on the system bus. Bus addresses come from the environment
// (DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS), so tests can put
// private buses there. A bus that cannot be reached is simply not watched.
//
// Threading: the callback runs on the watcher's own thread.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace mirl::platform::x11 {

class LockWatcher {
  public:
    enum class Source { screenSaverService, login1Lock, sessionActive };

    explicit LockWatcher(std::function<void(Source, bool)> changed);
    ~LockWatcher();
    LockWatcher(const LockWatcher&) = delete;
    LockWatcher& operator=(const LockWatcher&) = delete;

  private:
    void run();

    std::function<void(Source, bool)> changed_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace mirl::platform::x11
