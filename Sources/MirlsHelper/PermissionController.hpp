#pragma once

// Asks the system to prompt the owner for one of the helper's three
// permissions by name. Whether they are granted is the driver's question,
// asked afresh before every use.
//
// Threading: main thread. The system calls return at once; the prompts are
// the system's.

#include <string>

#include "Accessibility.hpp"
#include "Events.hpp"
#include "ScreenCapture.hpp"

namespace mirl {

class PermissionController {
  public:
    PermissionController(platform::Accessibility& accessibility, platform::ScreenCapture& capture,
                         platform::Events& events);

    // "accessibility", "screenRecording" or "inputMonitoring" (exact case);
    // any other name fails with "invalid_params", and so does a name the
    // desktop has no prompt for.
    void request(const std::string& name);

  private:
    platform::Accessibility& accessibility_;
    platform::ScreenCapture& capture_;
    platform::Events& events_;
};

}  // namespace mirl
