#pragma once

// Main-thread timers for the overlay's views and controller. The helper backs
// this with the desktop's run-loop timers; tests back it with a manual clock,
// so that blinking, fades and the automatic hide run exactly when a test says.

#include <functional>
#include <memory>

namespace mirl::overlay {

class OverlayTimer {
  public:
    virtual ~OverlayTimer() = default;
    // Stops the timer for good; a timer never fires after this returns.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class OverlayScheduler {
  public:
    virtual ~OverlayScheduler() = default;
    // Calls `fire` on the main thread after `seconds`, and again every
    // `seconds` when `repeats`, until the returned timer is invalidated.
    virtual std::shared_ptr<OverlayTimer> schedule(double seconds, bool repeats,
                                                   std::function<void()> fire) = 0;
};

}  // namespace mirl::overlay
