#pragma once

// Everything the helper does with input events, in two halves that must
// never be confused. The first synthesises the agent's input (clicks, keys,
// scrolls, drags), posted at the HID level and stamped with the helper's
// tag; it remembers what it holds down so that any failure or takeover can
// release it. The second watches the owner: a listen-only event tap that
// reports physical input (untagged and from the hardware), and the global
// stop hot key.
//
// Threading: main thread only. The tap's callback and the hot-key handler
// run on the main run loop, so physical input interleaves with an action
// only at its suspension points (the waits of a drag or of typing).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Accessibility.hpp"
#include "Clock.hpp"
#include "Events.hpp"
#include "Geometry.hpp"
#include "HotKeys.hpp"

namespace mirl {

class InputService {
  public:
    static constexpr int dragSteps = 12;
    static constexpr int dragStepWaitMs = 16;
    // Hot-key modifiers of the stop key: Command, Option and Control.
    static constexpr std::uint32_t stopHotKeyModifiers = 0x1900;
    // The event types the owner's monitor listens to; key-up and mouse-up
    // never claim control.
    static std::uint64_t monitoredMask();

    InputService(platform::Events& events, platform::HotKeys& hotKeys,
                 platform::Accessibility& accessibility, const platform::Clock& clock);
    ~InputService();
    InputService(const InputService&) = delete;
    InputService& operator=(const InputService&) = delete;

    // Set at start-up: physical input that claims control, the stop hot
    // key, and a tap the system disabled.
    std::function<void()> onHuman;
    std::function<void()> onStop;
    std::function<void()> onMonitorLost;
    // Until this uptime (ms), physical pointer motion does not claim control.
    double suppressMotionUntilMs = 0;

    // Creates the event tap once accessibility and input monitoring allow it.
    void ensureMonitoring();
    // Whether the owner's input is watched: the hot key and its handler are
    // installed and the tap exists and is enabled.
    bool monitoring() const;
    double lastPhysicalInputMs() const { return lastPhysicalInputMs_; }

    // A left or right click at a point in global screen points.
    void click(Point point, const std::string& button);
    // Modifier names and one key name joined by "+", such as "cmd+shift+t".
    void key(const std::string& text);
    // Pixel deltas, truncated toward zero.
    void scroll(double deltaX, double deltaY, Point point);
    // A left-button drag in 12 steps, checking `isCurrent` before each.
    asio::awaitable<void> drag(Point from, Point to, std::function<bool()> isCurrent);
    // Releases every key and button this service holds down. Never fails.
    void releaseInput() noexcept;

    // The shared private-state event source, created on first use; null when
    // the system cannot make one (events are then made without a source).
    const platform::EventSource* eventSource();
    platform::Events& events() { return events_; }
    // Stamps the event with the helper's tag and posts it at the HID level.
    void post(platform::Event event);

  private:
    struct HeldMouse {
        platform::MouseButton button = platform::MouseButton::left;
        Point point;
    };

    void handleTapEvent(const platform::Event& event);
    platform::OSStatus handleHotKey(const platform::HotKeyEvent& event);
    void postMouse(std::uint32_t type, Point point, platform::MouseButton button);
    void postKey(std::uint16_t code, bool down, std::uint64_t flags);

    platform::Events& events_;
    platform::HotKeys& hotKeys_;
    platform::Accessibility& accessibility_;
    const platform::Clock& clock_;
    std::unique_ptr<platform::EventTap> tap_;
    std::unique_ptr<platform::HotKeyRegistration> hotKey_;
    std::unique_ptr<platform::HotKeyRegistration> eventHandler_;
    std::set<std::uint16_t> heldKeys_;
    std::optional<HeldMouse> heldMouse_;
    std::shared_ptr<platform::EventSource> eventSource_;
    bool eventSourceTried_ = false;
    double lastPhysicalInputMs_ = 0;
};

}  // namespace mirl
