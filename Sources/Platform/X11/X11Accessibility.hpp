#pragma once

// AT-SPI state of one X11 desktop. libatspi itself is process-wide and not
// thread-safe (the helper reads trees from a worker while the main thread
// acts), so one process-wide lock serialises every call into it; it is
// connected once and stays connected for the life of the process.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mirl::platform::x11 {

// The answers of one bulk read of a subtree (X11Accessibility.cpp).
struct TreeAnswers;

struct AccessibilityState {
    // The process-wide lock around libatspi.
    static std::recursive_mutex& lock();

    // Per-process messaging time-outs in milliseconds.
    std::map<int, int> timeouts;
    // Bulk reads in force, each with the thread it answers, newest last;
    // guarded by the lock.
    std::vector<std::pair<std::thread::id, const TreeAnswers*>> snapshots;
};

// The accessibility role name for an AT-SPI role name ("push button" is
// "AXButton", "password text" is "AXSecureTextField"); roles without a
// counterpart become "AX" followed by the role name in upper camel case.
std::string axRoleForAtspiRole(std::string_view atspiRole);

}  // namespace mirl::platform::x11
