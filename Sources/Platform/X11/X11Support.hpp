#pragma once

// Small Xlib helpers shared by the X11 desktop's files. Includes Xlib, so it
// is included only by the backend's own .cpp files, after the seam headers.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace mirl::platform::x11 {

// The property that marks the helper's overlay panels (its value is the
// panel's level), so that no window list the services capture from holds them.
inline constexpr const char* panelTagName = "_MIRL_OVERLAY_PANEL";

// Makes Xlib safe for several threads and installs an error handler that
// records errors instead of ending the process (windows vanish between two
// requests all the time). Idempotent.
void initialiseXlib();

// Counts the X errors this thread receives while it lives.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits for every request so far to be answered; true when any failed.
    bool failed();
    // The error code of the last failure, 0 when there was none.
    int lastError() const;

  private:
    Display* display_;
    int saved_;
};

// A property's 32-bit items (as unsigned long, Xlib's format-32 storage), or
// nothing when the window lacks it or it has another type.
std::optional<std::vector<unsigned long>> windowProperty(Display* display, Window window,
                                                         Atom property, Atom type);
// _NET_WM_NAME in UTF-8, else WM_NAME, else empty.
std::string windowTitle(Display* display, Window window);

}  // namespace mirl::platform::x11
