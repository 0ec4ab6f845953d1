#pragma once

// The virtual desktop's overlay panels and event taps. Main thread only.

#include <memory>
#include <vector>

#include "Events.hpp"
#include "Panels.hpp"

namespace mirl::platform::virtualdesktop {

class VirtualDesktop;

class VirtualPanel final : public Panel {
  public:
    VirtualPanel(VirtualDesktop& desktop, const Rect& contentRect);
    ~VirtualPanel() override;

    std::uint32_t windowNumber() const override { return number_; }
    void configure(const PanelSettings& settings) override;
    PanelSettings settings() const override { return settings_; }
    Rect frame() const override { return frame_; }
    void setFrame(const Rect& frame, std::optional<AnimationTiming> animation) override;
    double alphaValue() const override { return alpha_; }
    void setAlphaValue(double alpha, std::optional<AnimationTiming> animation) override;
    void orderFrontRegardless() override;
    void orderOut() override;
    bool isVisible() const override { return visible_; }
    bool isOnActiveSpace() const override;
    std::optional<Screen> screen() const override;
    bool occlusionVisible() const override;
    std::shared_ptr<Layer> contentLayer() override { return content_; }
    void setMouseHandler(std::function<void(const PanelMouseEvent&)> handler) override;
    std::vector<PanelAnimation> animationLog() const override { return log_; }

    // For the desktop.
    void deliverMouse(const PanelMouseEvent& event);
    void setOccluded(bool occluded) { occluded_ = occluded; }
    bool occluded() const { return occluded_; }
    // Frame in global top-left coordinates.
    Rect globalFrame() const;
    bool acceptsMouseAt(Point global) const;

  private:
    VirtualDesktop& desktop_;
    std::uint32_t number_;
    PanelSettings settings_;
    Rect frame_;
    double alpha_ = 1;
    bool visible_ = false;
    bool occluded_ = false;
    std::shared_ptr<Layer> content_;
    std::shared_ptr<std::function<void(const PanelMouseEvent&)>> mouse_;
    std::vector<PanelAnimation> log_;
};

class VirtualTap final : public EventTap {
  public:
    VirtualTap(VirtualDesktop& desktop, std::uint64_t mask,
               std::function<void(const Event&)> callback);
    ~VirtualTap() override;

    void addToRunLoop() override { inRunLoop_ = true; }
    void removeFromRunLoop() override { inRunLoop_ = false; }
    void setEnabled(bool enabled) override { enabled_ = enabled && !invalid_; }
    bool isEnabled() const override { return enabled_; }
    void invalidate() override;

    // For the desktop: whether the tap listens to `type` right now.
    bool wants(std::uint32_t type) const;
    bool inRunLoop() const { return inRunLoop_; }
    bool invalid() const { return invalid_; }
    // The callback, shared so a posted delivery outlives nothing it should not.
    std::shared_ptr<std::function<void(const Event&)>> callback() const { return callback_; }
    // The system turned the tap off.
    void disableBySystem() { enabled_ = false; }

  private:
    VirtualDesktop& desktop_;
    std::uint64_t mask_;
    std::shared_ptr<std::function<void(const Event&)>> callback_;
    // A new tap starts enabled, as the system's do.
    bool enabled_ = true;
    bool inRunLoop_ = false;
    bool invalid_ = false;
};

}  // namespace mirl::platform::virtualdesktop
