#pragma once

// An overlay panel on X11: an override-redirect window tagged as the helper's
// own, drawn from its layer tree. With a compositing manager the window has
// a 32-bit visual and real translucency; without one it is an opaque window
// shaped to the drawn pixels (a ring stays a ring). A panel that ignores the
// mouse gets an empty input shape, so clicks go through it.
//
// Threading: main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Panels.hpp"
#include "RunLoopTimer.hpp"

union _XEvent;

namespace mirl::platform::x11 {

class X11Desktop;

class X11Panel final : public Panel {
  public:
    X11Panel(X11Desktop& desktop, const Rect& contentRect);
    ~X11Panel() override;

    std::uint32_t windowNumber() const override { return static_cast<std::uint32_t>(window_); }
    void configure(const PanelSettings& settings) override;
    PanelSettings settings() const override { return settings_; }
    Rect frame() const override { return frame_; }
    void setFrame(const Rect& frame, std::optional<AnimationTiming> animation = {}) override;
    double alphaValue() const override { return alpha_; }
    void setAlphaValue(double alpha, std::optional<AnimationTiming> animation = {}) override;
    void orderFrontRegardless() override;
    void orderOut() override;
    bool isVisible() const override { return visible_; }
    bool isOnActiveSpace() const override { return true; }
    std::optional<Screen> screen() const override;
    bool occlusionVisible() const override { return visible_; }
    std::shared_ptr<Layer> contentLayer() override { return layer_; }
    void setMouseHandler(std::function<void(const PanelMouseEvent&)> handler) override {
        mouseHandler_ = std::move(handler);
    }
    std::vector<PanelAnimation> animationLog() const override { return animations_; }

    bool handles(unsigned long window) const { return window == window_ && window_ != 0; }
    void handleEvent(_XEvent* event);
    // Draws the layer tree into the window.
    void redraw();
    void detach() { desktop_ = nullptr; }

  private:
    void applyGeometry();
    void applyInputShape();

    X11Desktop* desktop_;
    unsigned long window_ = 0;
    unsigned long colormap_ = 0;
    int depth_ = 24;
    void* visual_ = nullptr;
    bool argb_ = false;
    Rect frame_;
    double alpha_ = 1;
    bool visible_ = false;
    PanelSettings settings_;
    std::shared_ptr<Layer> layer_;
    std::function<void(const PanelMouseEvent&)> mouseHandler_;
    std::vector<PanelAnimation> animations_;
    std::unique_ptr<RunLoopTimer> repaint_;
    // The layer tree as last drawn (see summarise in the .cpp).
    std::string drawnSummary_;
};

}  // namespace mirl::platform::x11
