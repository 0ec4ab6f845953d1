#pragma once

// The indicator the helper service holds: every operation runs on the main
// thread, directly when the caller is already there, otherwise through a
// synchronous hop to the main run loop, so the caller waits until the body
// has run.

#include <functional>
#include <memory>

#include "ControlIndicator.hpp"

namespace mirl {
class MainRunLoop;
}

namespace mirl::overlay {

class ControlOverlay;

class OverlayIndicatorAdapter : public ControlIndicator {
  public:
    // Runs a body on the main thread and returns once it has run.
    using MainHop = std::function<void(const std::function<void()>&)>;

    // A hop onto `loop`; the loop must be running (or the caller on it).
    static MainHop hopOnto(MainRunLoop& loop);

    OverlayIndicatorAdapter(std::shared_ptr<ControlOverlay> overlay, MainHop hop);

    bool isVisible() override;
    void show(const Session& session) override;
    void update(ControlState state, const std::optional<Frame>& frame) override;
    void hide() override;
    std::vector<std::uint32_t> excludedWindowIDs() override;
    void presentActivity(const std::optional<std::string>& text) override;
    void presentBotColor(const std::string& color) override;
    void presentApproval(const std::string& summary, std::function<void()> approve,
                         std::function<void()> deny) override;
    void finish() override;

    const std::shared_ptr<ControlOverlay>& overlay() const { return overlay_; }

  private:
    void indicatorMain(const std::function<void()>& body) { hop_(body); }

    std::shared_ptr<ControlOverlay> overlay_;
    MainHop hop_;
};

}  // namespace mirl::overlay
