#pragma once

// Desktop notifications the helper and the overlay observe. Every callback is
// delivered on the main run loop (never from inside the call that caused it).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace mirl::platform {

enum class Notification {
    // The user session resigned active (fast user switching away from it).
    sessionDidResignActive,
    // The user session became active again.
    sessionDidBecomeActive,
    // Distributed notification "com.apple.screenIsLocked".
    screenIsLocked,
    // Distributed notification "com.apple.screenIsUnlocked".
    screenIsUnlocked,
    // The displays changed: added, removed, moved or resized.
    screenParametersChanged,
    // A window's occlusion changed; `window` and `occlusionVisible` say which and how.
    windowOcclusionChanged,
    // The accessibility display options changed (reduce motion among them).
    accessibilityDisplayOptionsChanged,
};

inline constexpr std::string_view screenIsLockedName = "com.apple.screenIsLocked";
inline constexpr std::string_view screenIsUnlockedName = "com.apple.screenIsUnlocked";

struct NotificationInfo {
    Notification name{};
    // windowOcclusionChanged: the window number of the window concerned.
    std::optional<std::uint32_t> window;
    // windowOcclusionChanged: whether the window's occlusion state includes "visible".
    bool occlusionVisible = true;
};

// Removes its observer when destroyed or reset. Move-only.
class ObserverToken {
  public:
    ObserverToken() = default;
    explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
    ObserverToken(ObserverToken&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, {});
        }
        return *this;
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }

    void reset() {
        if (auto remove = std::exchange(remove_, {})) {
            remove();
        }
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

  private:
    std::function<void()> remove_;
};

// Threading: observe on the main thread; callbacks run on the main run loop.
// A callback must not outlive what it captures: keep the token as long as the
// observer lives, or capture weakly.
class NotificationCenter {
  public:
    virtual ~NotificationCenter() = default;

    virtual ObserverToken observe(Notification name,
                                  std::function<void(const NotificationInfo&)> callback) = 0;
};

}  // namespace mirl::platform
