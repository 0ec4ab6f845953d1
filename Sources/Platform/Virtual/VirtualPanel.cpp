/*
 * Overlay panels and listen-only event taps for the virtual desktop. A panel tells the desktop
 * through panelChanged when it is created, shown, hidden or destroyed. It logs animated frame and
 * alpha changes, and flips its stored frame against the main screen height into the global
 * top-left coordinates used for hit testing. Mouse events reach a panel's handler only through
 * postToMain, via a weak reference, so a panel destroyed before the queued call runs gets nothing.
 * A tap passes events on only while it is valid, enabled, in a run loop and selected by its mask,
 * and it unregisters itself when destroyed.
 */
#include "VirtualPanel.hpp"

#include <algorithm>

#include "VirtualDesktop.hpp"

namespace mirl::platform::virtualdesktop {

VirtualPanel::VirtualPanel(VirtualDesktop& desktop, const Rect& contentRect)
    : desktop_(desktop),
      number_(desktop.nextPanelNumber()),
      frame_(contentRect),
      content_(Layer::create(desktop.loopContext())),
      mouse_(std::make_shared<std::function<void(const PanelMouseEvent&)>>()) {
    content_->setName("content");
    content_->setFrame(Rect{0, 0, contentRect.width, contentRect.height});
    desktop_.panelChanged(this, true);
}

// visible_ is cleared before the desktop is told, so the panel no longer counts as shown while the
// desktop updates.
VirtualPanel::~VirtualPanel() {
    visible_ = false;
    desktop_.panelChanged(this, false);
}

void VirtualPanel::configure(const PanelSettings& settings) {
    settings_ = settings;
}

// Without explicit timing, the desktop's current animation group applies. Only animated changes
// are logged, with their old and new frame. The new frame takes effect at once either way.
void VirtualPanel::setFrame(const Rect& frame, std::optional<AnimationTiming> animation) {
    if (!animation) {
        animation = desktop_.currentAnimationGroup();
    }
    if (animation) {
        log_.push_back(PanelAnimation::ofFrame(frame_, frame, *animation));
    }
    frame_ = frame;
    content_->setFrame(Rect{0, 0, frame.width, frame.height});
}

void VirtualPanel::setAlphaValue(double alpha, std::optional<AnimationTiming> animation) {
    if (!animation) {
        animation = desktop_.currentAnimationGroup();
    }
    if (animation) {
        log_.push_back(PanelAnimation::ofAlpha(alpha_, alpha, *animation));
    }
    // The stored alpha is clamped to 0–1, but the log records the target as it was passed.
    alpha_ = std::clamp(alpha, 0.0, 1.0);
}

void VirtualPanel::orderFrontRegardless() {
    visible_ = true;
    desktop_.panelChanged(this, true);
}

void VirtualPanel::orderOut() {
    visible_ = false;
    desktop_.panelChanged(this, true);
}

bool VirtualPanel::isOnActiveSpace() const {
    // One space; a panel that joins all spaces is always on it, others only while shown.
    return visible_;
}

// Picks the screen with the largest overlap. Ties keep the earlier screen, and no overlap gives an
// empty result.
std::optional<Screen> VirtualPanel::screen() const {
    std::optional<Screen> best;
    double bestArea = 0;
    for (const Screen& screen : desktop_.screens()) {
        auto overlap = screen.frame.intersection(frame_);
        double area = overlap ? overlap->width * overlap->height : 0;
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best;
}

bool VirtualPanel::occlusionVisible() const {
    return visible_ && !occluded_;
}

void VirtualPanel::setMouseHandler(std::function<void(const PanelMouseEvent&)> handler) {
    *mouse_ = std::move(handler);
}

// The handler runs later on the main thread, and only if the panel still exists and a handler is
// set.
void VirtualPanel::deliverMouse(const PanelMouseEvent& event) {
    std::weak_ptr<std::function<void(const PanelMouseEvent&)>> weak = mouse_;
    desktop_.postToMain([weak, event] {
        auto handler = weak.lock();
        if (handler && *handler) {
            (*handler)(event);
        }
    });
}

Rect VirtualPanel::globalFrame() const {
    return flippedRect(frame_, desktop_.mainScreenHeight());
}

// Hidden panels, fully transparent panels and panels that ignore mouse events never take the
// pointer. Edges are half-open.
bool VirtualPanel::acceptsMouseAt(Point global) const {
    if (!visible_ || settings_.ignoresMouseEvents || alpha_ <= 0) {
        return false;
    }
    Rect area = globalFrame();
    return global.x >= area.minX() && global.x < area.maxX() && global.y >= area.minY() &&
           global.y < area.maxY();
}

VirtualTap::VirtualTap(VirtualDesktop& desktop, std::uint64_t mask,
                       std::function<void(const Event&)> callback)
    : desktop_(desktop),
      mask_(mask),
      callback_(std::make_shared<std::function<void(const Event&)>>(std::move(callback))) {}

VirtualTap::~VirtualTap() {
    desktop_.tapGone(this);
}

void VirtualTap::invalidate() {
    invalid_ = true;
    enabled_ = false;
    inRunLoop_ = false;
}

// An invalidated tap stays off, because setEnabled cannot turn it back on.
bool VirtualTap::wants(std::uint32_t type) const {
    return !invalid_ && enabled_ && inRunLoop_ && (mask_ & eventMaskBit(type)) != 0;
}

}  // namespace mirl::platform::virtualdesktop
