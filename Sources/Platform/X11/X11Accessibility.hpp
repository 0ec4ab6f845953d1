#pragma once

// AT-SPI state of the X11 desktop: whether libatspi is connected, and the
// lock that serialises every call into it (libatspi is not thread-safe and
// the helper reads trees from a worker while the main thread acts).

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mirl::platform::x11 {

struct AccessibilityState {
    AccessibilityState() = default;
    ~AccessibilityState();
    AccessibilityState(const AccessibilityState&) = delete;
    AccessibilityState& operator=(const AccessibilityState&) = delete;

    std::recursive_mutex mutex;
    // 0 not tried, 1 connected, -1 no accessibility bus.
    int connected = 0;
    // Per-process messaging time-outs in milliseconds.
    std::map<int, int> timeouts;
};

// The accessibility role name for an AT-SPI role name ("push button" is
// "AXButton", "password text" is "AXSecureTextField"); roles without a
// counterpart become "AX" followed by the role name in upper camel case.
std::string axRoleForAtspiRole(std::string_view atspiRole);

}  // namespace mirl::platform::x11
