/*
 * Forwards each ControlIndicator call to the ControlOverlay inside a body run through the hop.
 * Results are captured by reference, so the caller reads them once the hop returns. hopOnto builds
 * a hop that targets a main run loop.
 */
#include "OverlayIndicatorAdapter.hpp"

#include <future>

#include "ControlOverlay.hpp"
#include "MainRunLoop.hpp"

namespace mirl::overlay {

OverlayIndicatorAdapter::MainHop OverlayIndicatorAdapter::hopOnto(MainRunLoop& loop) {
    // The hop keeps a reference to loop, so the loop must outlive every adapter that uses this
    // hop.
    return [&loop](const std::function<void()>& body) {
        if (loop.isMainThread()) {
            body();
            return;
        }
        // The promise is shared with the posted task. If the loop drops the task without running
        // it, the last owner is destroyed, the promise is broken, and get() throws future_error.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        // Capturing body by reference works because the caller blocks on finished until the task
        // has run or been dropped.
        loop.post([&body, done] {
            try {
                body();
                done->set_value();
            } catch (...) {
                // An exception thrown by the body is carried back and rethrown to the caller by
                // get().
                done->set_exception(std::current_exception());
            }
        });
        try {
            finished.get();
        } catch (const std::future_error&) {
            // The loop shut down before the body ran: nothing was shown, and
            // answers keep their safe defaults (not visible, no windows).
        }
    };
}

OverlayIndicatorAdapter::OverlayIndicatorAdapter(std::shared_ptr<ControlOverlay> overlay,
                                                 MainHop hop)
    : overlay_(std::move(overlay)), hop_(std::move(hop)) {}

bool OverlayIndicatorAdapter::isVisible() {
    // The value stays false if the hop returns without running the body.
    bool visible = false;
    indicatorMain([&] { visible = overlay_->isVisible(); });
    return visible;
}

void OverlayIndicatorAdapter::show(const Session& session) {
    indicatorMain([&] { overlay_->show(session); });
}

void OverlayIndicatorAdapter::update(ControlState state, const std::optional<Frame>& frame) {
    indicatorMain([&] { overlay_->update(state, frame); });
}

void OverlayIndicatorAdapter::hide() {
    indicatorMain([&] { overlay_->hide(); });
}

std::vector<std::uint32_t> OverlayIndicatorAdapter::excludedWindowIDs() {
    std::vector<std::uint32_t> ids;
    indicatorMain([&] { ids = overlay_->excludedWindowIDs(); });
    return ids;
}

void OverlayIndicatorAdapter::presentActivity(const std::optional<std::string>& text) {
    indicatorMain([&] { overlay_->presentActivity(text); });
}

void OverlayIndicatorAdapter::presentBotColor(const std::string& color) {
    indicatorMain([&] { overlay_->presentBotColor(color); });
}

void OverlayIndicatorAdapter::presentApproval(const std::string& summary,
                                              std::function<void()> approve,
                                              std::function<void()> deny) {
    indicatorMain([&] { overlay_->presentApproval(summary, std::move(approve), std::move(deny)); });
}

void OverlayIndicatorAdapter::finish() {
    indicatorMain([&] { overlay_->finish(); });
}

}  // namespace mirl::overlay
