#pragma once

// Input events: creating and posting synthetic events, and a listen-only
// session event tap that sees every event, physical and posted, in order.
//
// Type numbers, flags and field numbers are the platform's, because the
// helper's rules are written in them (the tap's mask is one bit per type).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Geometry.hpp"

namespace mirl::platform {

namespace EventType {
inline constexpr std::uint32_t null = 0;
inline constexpr std::uint32_t leftMouseDown = 1;
inline constexpr std::uint32_t leftMouseUp = 2;
inline constexpr std::uint32_t rightMouseDown = 3;
inline constexpr std::uint32_t rightMouseUp = 4;
inline constexpr std::uint32_t mouseMoved = 5;
inline constexpr std::uint32_t leftMouseDragged = 6;
inline constexpr std::uint32_t rightMouseDragged = 7;
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t scrollWheel = 22;
inline constexpr std::uint32_t otherMouseDown = 25;
inline constexpr std::uint32_t otherMouseUp = 26;
inline constexpr std::uint32_t otherMouseDragged = 27;
// Sent to a tap's callback when the system disables the tap.
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;
}  // namespace EventType

// The mask bit of an event type (types of 64 and above have none).
constexpr std::uint64_t eventMaskBit(std::uint32_t type) {
    return type < 64 ? (std::uint64_t{1} << type) : 0;
}

namespace EventFlags {
inline constexpr std::uint64_t alphaShift = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace EventFlags

enum class MouseButton : std::uint32_t { left = 0, right = 1, center = 2 };

// Integer fields reachable through Event::integerField.
enum class EventField : std::uint32_t {
    // Process identifier of the poster; 0 for the owner's hardware input.
    sourceUnixProcessID = 41,
    // Free 64-bit value the poster stamps; 0 for the owner's hardware input.
    sourceUserData = 42,
};

enum class EventTapLocation { hid, session, annotatedSession };
enum class EventSourceState { combinedSession = 0, hidSystem = 1, privateState = -1 };
enum class ScrollUnit { pixel = 0, line = 1 };

// One input event, a plain value.
struct Event {
    std::uint32_t type = EventType::null;
    // Global display points, top-left origin.
    Point location;
    std::uint64_t flags = 0;
    std::uint16_t keyCode = 0;
    MouseButton button = MouseButton::left;
    // Text a key event types, in UTF-16 code units, delivered whole.
    std::u16string unicode;
    // Scroll wheels in the event's unit: wheel 1 vertical, wheel 2 horizontal.
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    ScrollUnit scrollUnit = ScrollUnit::pixel;
    std::int64_t sourcePID = 0;
    std::int64_t sourceUserData = 0;
    // Which event source made it, when one did.
    std::optional<EventSourceState> sourceState;

    std::int64_t integerField(EventField field) const {
        return field == EventField::sourceUnixProcessID ? sourcePID : sourceUserData;
    }
    void setIntegerField(EventField field, std::int64_t value) {
        (field == EventField::sourceUnixProcessID ? sourcePID : sourceUserData) = value;
    }
    void setUnicodeString(std::u16string text) { unicode = std::move(text); }
};

// Platforms may cut longer key-event strings; callers type in chunks of at
// most this many units to stay clear of that. The virtual desktop cuts nothing.
inline constexpr std::size_t maxUnicodeUnitsPerEvent = 32;

// A source of synthetic events with its own key state.
class EventSource {
  public:
    virtual ~EventSource() = default;
    virtual EventSourceState state() const = 0;
};

// A listen-only tap. Its callback runs on the main run loop, only while the
// tap is enabled and added to the run loop. Destroying it removes it.
class EventTap {
  public:
    virtual ~EventTap() = default;

    // The tap's run-loop source: adds it to, or removes it from, the main run loop.
    virtual void addToRunLoop() = 0;
    virtual void removeFromRunLoop() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // Stops the tap for good.
    virtual void invalidate() = 0;
};

// Threading: main thread. Posting never blocks; taps see posted events later,
// on the main run loop, in posting order.
class Events {
  public:
    virtual ~Events() = default;

    // Nothing when the system cannot make one.
    virtual std::shared_ptr<EventSource> createEventSource(EventSourceState state) = 0;
    // Each creator answers nothing when the event cannot be made. The source may be null.
    virtual std::optional<Event> createMouseEvent(const EventSource* source, std::uint32_t type,
                                                  Point location, MouseButton button) = 0;
    virtual std::optional<Event> createKeyboardEvent(const EventSource* source,
                                                     std::uint16_t keyCode, bool keyDown) = 0;
    // Two wheels: wheel 1 vertical, wheel 2 horizontal.
    virtual std::optional<Event> createScrollWheelEvent(const EventSource* source, ScrollUnit unit,
                                                        std::int32_t wheel1,
                                                        std::int32_t wheel2) = 0;
    // Posts the event as this process: field 41 becomes this process's
    // identifier; field 42 is kept as the caller set it.
    virtual void post(EventTapLocation location, const Event& event) = 0;

    // A listen-only tap at `location` (session) for the types in `mask`.
    // Nothing when the system refuses (missing access, or a fault).
    virtual std::unique_ptr<EventTap> createListenOnlyTap(
        EventTapLocation location, std::uint64_t mask,
        std::function<void(const Event&)> callback) = 0;

    // Input monitoring: whether this process may listen to events, without asking.
    virtual bool preflightListenEventAccess() = 0;
    // Asks the owner (a system prompt); answers the current state.
    virtual bool requestListenEventAccess() = 0;
    // Whether the system has a prompt for that access at all.
    virtual bool hasListenEventAccessPrompt() const { return true; }
};

}  // namespace mirl::platform
