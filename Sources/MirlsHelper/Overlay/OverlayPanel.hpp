#pragma once

// The window of every overlay panel: a borderless, non-activating desktop
// panel that can become neither key nor main, showing a view tree. The
// panel's content layer draws the tree; the mouse events the desktop
// delivers to the panel go to the tree's views.

#include <cstdint>
#include <memory>
#include <optional>

#include "Panels.hpp"
#include "View.hpp"

namespace mirl::overlay {

class OverlayPanel : public ViewWindow, public std::enable_shared_from_this<OverlayPanel> {
  public:
    static std::shared_ptr<OverlayPanel> create(std::shared_ptr<platform::Panel> panel);

    platform::Panel& panel() const { return *panel_; }
    std::uint32_t windowNumber() const { return panel_->windowNumber(); }

    Rect frame() const override { return panel_->frame(); }
    void setFrame(const Rect& frame) override { setFrame(frame, std::nullopt); }
    void setFrame(const Rect& frame, std::optional<platform::AnimationTiming> animation);

    // Shows the view as the panel's whole content.
    void setContent(std::shared_ptr<View> view);
    void viewNeedsDisplay() override;

  private:
    explicit OverlayPanel(std::shared_ptr<platform::Panel> panel);
    void deliver(const platform::PanelMouseEvent& event);

    std::shared_ptr<platform::Panel> panel_;
};

}  // namespace mirl::overlay
