#pragma once

// Tells the owner's physical input from the helper's own synthetic events,
// and holds the timing constants of owner control. Pure functions; safe to
// call from any thread.

#include <cstdint>

#include "BuildConstants.hpp"

namespace mirl::OwnerInputPolicy {

// Stamped into the source user-data field of every synthetic event.
inline constexpr std::int64_t eventTag = build::eventTag;

// After a hand-back, pointer motion does not reclaim control for this long,
// so the owner's hand resting on a moving mouse does not take control straight back.
inline constexpr double handBackMotionGraceMs = 750;

// After the owner has taken over and left the Mac untouched this long (30
// minutes), the tick hands control back to the bot.
inline constexpr double idleHandBackMs = 1'800'000;

// True for events from the hardware: no source process, and not carrying the
// helper's tag.
bool isPhysical(std::int64_t sourcePID, std::int64_t tag);

// True when a physical event takes control from the bot: any click or key at
// once, pointer motion only once the grace period has passed. Times are
// milliseconds of system uptime; a NaN time never lets motion claim control.
bool claimsControl(std::int64_t sourcePID, std::int64_t tag, bool pointerMotion, double nowMs,
                   double suppressMotionUntilMs);

}  // namespace mirl::OwnerInputPolicy
