#pragma once

// Screens and the borderless, non-activating panels of the overlay.
//
// Coordinates: screen and panel frames use the application-shell convention:
// points, origin at the BOTTOM LEFT of the main (first) screen, y growing
// UPWARDS, so a screen's top edge is frame.maxY(). (Window-list, capture and
// accessibility frames use top-left global coordinates instead; the two meet
// through the main screen's height: topLeftY = mainHeight - bottomLeftY - height.)
//
// Threading: main thread only; mouse handlers, animation completions and
// notifications run on the main run loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Geometry.hpp"
#include "Layer.hpp"
#include "Protocol.hpp"

namespace mirl::platform {

struct Screen {
    std::uint32_t displayID = 0;
    Rect frame;
    // The frame without the menu bar (and the dock, when it is shown).
    Rect visibleFrame;
    // The top safe-area inset (camera housing), 0 on most displays.
    double safeAreaTopInset = 0;

    bool operator==(const Screen&) const = default;
};

// Converts a rectangle between bottom-left screen coordinates and top-left
// global display coordinates; `mainScreenHeight` is the first screen's height.
inline Rect flippedRect(const Rect& rect, double mainScreenHeight) {
    return Rect{rect.x, mainScreenHeight - rect.y - rect.height, rect.width, rect.height};
}

// Collection behaviour bits a panel can carry.
namespace CollectionBehavior {
inline constexpr std::uint32_t canJoinAllSpaces = 1u << 0;
inline constexpr std::uint32_t stationary = 1u << 4;
inline constexpr std::uint32_t ignoresCycle = 1u << 6;
inline constexpr std::uint32_t fullScreenAuxiliary = 1u << 8;
}  // namespace CollectionBehavior

enum class SharingType { none, readOnly };

// The static settings of a panel. A panel starts with these defaults; the
// overlay sets what it needs with Panel::configure.
struct PanelSettings {
    int level = 0;
    bool floatingPanel = false;
    bool hidesOnDeactivate = true;
    bool becomesKeyOnlyIfNeeded = false;
    bool worksWhenModal = false;
    std::uint32_t collectionBehavior = 0;
    bool opaque = true;
    bool clearBackground = false;
    bool movableByWindowBackground = false;
    // Whether the window server may move the panel (dragging its frame).
    bool movable = true;
    bool releasedWhenClosed = true;
    bool animationBehaviorNone = false;
    SharingType sharingType = SharingType::readOnly;
    bool hasShadow = true;
    bool darkAppearance = false;
    bool ignoresMouseEvents = false;
    bool canBecomeKey = false;
    bool canBecomeMain = false;

    bool operator==(const PanelSettings&) const = default;
};

// A mouse event delivered to a panel (to the view under the pointer, which
// the overlay finds from `location`).
struct PanelMouseEvent {
    enum class Kind { entered, exited, moved, down, dragged, up };
    Kind kind = Kind::moved;
    // In the panel's content, origin at its TOP LEFT, y down (as its layers).
    Point location;
    // In screen coordinates (bottom-left origin), as panel frames.
    Point screenLocation;
    bool rightButton = false;
};

// Timing of an animated panel change.
struct AnimationTiming {
    double duration = 0;
    TimingFunction curve = TimingFunction::easeOut;
};

// One animated panel change, recorded for tests.
struct PanelAnimation {
    enum class Property { alpha, frame };
    Property property = Property::alpha;
    double fromAlpha = 0;
    double toAlpha = 0;
    Rect fromFrame;
    Rect toFrame;
    AnimationTiming timing;

    static PanelAnimation ofFrame(const Rect& from, const Rect& to, const AnimationTiming& timing) {
        PanelAnimation record;
        record.property = Property::frame;
        record.fromFrame = from;
        record.toFrame = to;
        record.timing = timing;
        return record;
    }
    static PanelAnimation ofAlpha(double from, double to, const AnimationTiming& timing) {
        PanelAnimation record;
        record.property = Property::alpha;
        record.fromAlpha = from;
        record.toAlpha = to;
        record.timing = timing;
        return record;
    }
};

class Panel {
  public:
    virtual ~Panel() = default;

    // The window number, unique among the desktop's windows, above 0.
    virtual std::uint32_t windowNumber() const = 0;
    virtual void configure(const PanelSettings& settings) = 0;
    virtual PanelSettings settings() const = 0;

    virtual Rect frame() const = 0;
    // Moves and resizes at once, or animated (the frame reads as the target
    // at once; the animation is recorded).
    virtual void setFrame(const Rect& frame, std::optional<AnimationTiming> animation = {}) = 0;
    virtual double alphaValue() const = 0;
    virtual void setAlphaValue(double alpha, std::optional<AnimationTiming> animation = {}) = 0;

    // Brings the panel on screen above other windows of its level, even when
    // the helper is not the active app.
    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isOnActiveSpace() const = 0;
    // The screen that holds most of the panel, if any.
    virtual std::optional<Screen> screen() const = 0;
    // Whether the panel's occlusion state includes "visible".
    virtual bool occlusionVisible() const = 0;

    // The content's root layer; it always fills the panel's content.
    virtual std::shared_ptr<Layer> contentLayer() = 0;
    // Receives the mouse events that reach this panel (never while it ignores them).
    virtual void setMouseHandler(std::function<void(const PanelMouseEvent&)> handler) = 0;

    // Every animated change, in order.
    virtual std::vector<PanelAnimation> animationLog() const = 0;
};

class Panels {
  public:
    virtual ~Panels() = default;

    // The screens in the system's order; the first holds the menu bar and is
    // the origin of the coordinates.
    virtual std::vector<Screen> screens() = 0;
    // The screen with the active window, or nothing when there is no screen.
    virtual std::optional<Screen> mainScreen() = 0;
    // A borderless, non-activating panel with the given content rectangle,
    // not yet on screen (ordered out, alpha 1).
    virtual std::shared_ptr<Panel> makePanel(const Rect& contentRect) = 0;
    // Animates every panel alpha and frame change made inside `changes` with
    // `timing`, then runs `completion` on the main run loop once all of them are
    // done (after timing.duration; at once, but still later, for 0).
    virtual void runAnimationGroup(const AnimationTiming& timing, const std::function<void()>& changes,
                                   std::function<void()> completion) = 0;
};

// Persistent preferences of the helper (the pill's anchor).
// Threading: main thread.
class UserDefaults {
  public:
    virtual ~UserDefaults() = default;
    // The stored value, loosely typed: callers check its shape.
    virtual std::optional<JSONValue> object(const std::string& key) = 0;
    virtual void set(const std::string& key, const JSONValue& value) = 0;
    virtual void remove(const std::string& key) = 0;
};

}  // namespace mirl::platform
