#pragma once

// The overlay's timers on the helper's main run loop.

#include "OverlayScheduler.hpp"

namespace asio {
class io_context;
}

namespace mirl::overlay {

class RunLoopOverlayScheduler : public OverlayScheduler {
  public:
    explicit RunLoopOverlayScheduler(asio::io_context& mainLoop) : loop_(mainLoop) {}
    std::shared_ptr<OverlayTimer> schedule(double seconds, bool repeats,
                                           std::function<void()> fire) override;

  private:
    asio::io_context& loop_;
};

}  // namespace mirl::overlay
