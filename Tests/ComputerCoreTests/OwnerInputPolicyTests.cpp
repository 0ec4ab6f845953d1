/*
 * Checks how the owner input policy tells the owner's hardware input apart from the helper's own
 * tagged events. It also checks when that input takes control back after a hand-back, and the
 * timing constants the policy relies on.
 */
#include <gtest/gtest.h>

#include <limits>

#include "OwnerInputPolicy.hpp"

namespace mirl {
namespace {

using OwnerInputPolicy::eventTag;

TEST(OwnerInputPolicy, TellsHardwareEventsFromTheHelpersOwn) {
    // Only pid 0 with a tag other than eventTag counts as physical; a nonzero pid is never
    // physical, whatever its tag.
    const struct {
        std::int64_t pid;
        std::int64_t tag;
        bool physical;
    } kCases[] = {
        {0, 0, true},     {0, 12345, true},        {0, eventTag, false},
        {4242, 0, false}, {4242, eventTag, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(OwnerInputPolicy::isPhysical(c.pid, c.tag), c.physical) << c.pid << " " << c.tag;
    }
    // A nonzero eventTag keeps untagged events, which carry tag 0, from passing as the helper's
    // own.
    EXPECT_NE(eventTag, 0);
}

TEST(OwnerInputPolicy, PointerMotionClaimsControlOnlyAfterTheGracePeriod) {
    const double handBack = 10'000;
    // With hand-back at 10000 ms and a 750 ms grace, motion before 10750 is ignored, and motion at
    // 10750 or later claims control. Key presses claim at once.
    const double until = handBack + OwnerInputPolicy::handBackMotionGraceMs;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN in either time makes motion claim nothing, because no comparison with NaN holds, while a
    // key press claims regardless of time.
    const struct {
        const char* name;
        std::int64_t pid;
        std::int64_t tag;
        bool motion;
        double now;
        double suppressUntil;
        bool claims;
    } kCases[] = {
        {"mouse move 100 ms after hand-back", 0, 0, true, handBack + 100, until, false},
        {"key press at the same moment", 0, 0, false, handBack + 100, until, true},
        {"mouse move when the grace ends", 0, 0, true, until, until, true},
        {"mouse move after the grace", 0, 0, true, until + 1, until, true},
        {"helper's tagged key press", 0, eventTag, false, until + 1, until, false},
        {"helper's tagged motion", 0, eventTag, true, until + 1, until, false},
        {"event from another process", 77, 0, false, until + 1, until, false},
        {"motion at a NaN time", 0, 0, true, nan, until, false},
        {"motion with a NaN grace end", 0, 0, true, until + 1, nan, false},
        {"key press at a NaN time", 0, 0, false, nan, nan, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OwnerInputPolicy::claimsControl(c.pid, c.tag, c.motion, c.now, c.suppressUntil),
                  c.claims);
    }
}

TEST(OwnerInputPolicy, HoldsTheOwnerControlTimings) {
    EXPECT_EQ(OwnerInputPolicy::handBackMotionGraceMs, 750);
    EXPECT_EQ(OwnerInputPolicy::idleHandBackMs, 30 * 60 * 1000);
}

}  // namespace
}  // namespace mirl
