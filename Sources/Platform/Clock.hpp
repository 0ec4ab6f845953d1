#pragma once

// The desktop's clocks. Services read time here instead of from the system,
// so that a deterministic backend can make time pass without sleeping (an
// accessibility read that the scene makes slow advances the uptime by its
// delay instead of blocking).
//
// Threading: callable from any thread.

#include <cstdint>

namespace mirl::platform {

class Clock {
  public:
    virtual ~Clock() = default;

    // Seconds since boot, not counting sleep; never goes backwards.
    virtual double uptimeSeconds() const = 0;
    // Uptime in milliseconds (uptimeSeconds() times 1000).
    double uptimeMs() const { return uptimeSeconds() * 1000.0; }
    // Milliseconds since the Unix epoch.
    virtual double wallMs() const = 0;
};

}  // namespace mirl::platform
