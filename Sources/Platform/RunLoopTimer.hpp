#pragma once

// A timer on the main run loop (the helper's Asio io_context): one-shot or
// repeating, fired on the main thread, cancelled by invalidate() or by
// destruction. The callback never runs after invalidate() returns.
//
// Threading: create, invalidate and destroy on the main thread.

#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace mirl::platform {

class RunLoopTimer {
  public:
    // Schedules `callback` after `seconds`, and every `seconds` after that when `repeats`.
    static std::unique_ptr<RunLoopTimer> schedule(asio::io_context& mainLoop, double seconds,
                                                  bool repeats, std::function<void()> callback);
    ~RunLoopTimer();
    RunLoopTimer(const RunLoopTimer&) = delete;
    RunLoopTimer& operator=(const RunLoopTimer&) = delete;

    void invalidate();
    bool isValid() const;

  private:
    struct State;
    explicit RunLoopTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace mirl::platform
