#pragma once

// The one place that picks the desktop backend. Start-up calls makeDesktop
// once, before it builds the driver and the overlay.
//
// MIRL_DESKTOP selects the backend: "x11" is the real X11 desktop on DISPLAY
// (also when unset or empty while DISPLAY is set and no scene is named);
// "virtual" (also when unset or empty otherwise) is the deterministic
// in-process desktop; its scene comes from the file named
// by MIRL_DESKTOP_SCENE (the built-in demo scene when unset), and its control
// socket is created at MIRL_DESKTOP_CONTROL when that is set. Any other value
// is refused.

#include <memory>
#include <stdexcept>

#include "Desktop.hpp"

namespace mirl {
class MainRunLoop;
}

namespace mirl::platform {

// Raised when the environment names an unknown backend, a scene cannot be
// loaded (the message names the file and the field), or the control socket
// cannot be created. Start-up reports it as "startup_failed".
class DesktopSetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raised when the X11 desktop cannot reach its X server (DISPLAY unset or
// wrong, server gone, no access): a start-up failure of its own kind, so that
// start-up can say so rather than report a generic refusal.
class DisplayUnreachableError : public DesktopSetupError {
  public:
    using DesktopSetupError::DesktopSetupError;
};

// Builds the desktop chosen by the environment on the main run loop `loop`.
// Call on the main thread before the loop runs.
std::unique_ptr<Desktop> makeDesktop(MainRunLoop& loop);

}  // namespace mirl::platform
