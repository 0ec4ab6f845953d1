/*
 * Adapts the platform run-loop timer to OverlayTimer. schedule creates a timer on the stored loop
 * and wraps it; the wrapper owns the timer and forwards invalidate and isValid to it.
 */
#include "RunLoopOverlayScheduler.hpp"

#include "RunLoopTimer.hpp"

namespace mirl::overlay {

namespace {

class RunLoopOverlayTimer : public OverlayTimer {
  public:
    explicit RunLoopOverlayTimer(std::unique_ptr<platform::RunLoopTimer> timer)
        : timer_(std::move(timer)) {}
    void invalidate() override { timer_->invalidate(); }
    bool isValid() const override { return timer_->isValid(); }

  private:
    std::unique_ptr<platform::RunLoopTimer> timer_;
};

}  // namespace

std::shared_ptr<OverlayTimer> RunLoopOverlayScheduler::schedule(double seconds, bool repeats,
                                                                std::function<void()> fire) {
    return std::make_shared<RunLoopOverlayTimer>(
        platform::RunLoopTimer::schedule(loop_, seconds, repeats, std::move(fire)));
}

}  // namespace mirl::overlay
