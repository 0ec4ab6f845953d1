/*
 * Runs a callback on an Asio io_context after a delay, once or repeatedly. The RunLoopTimer handle
 * owns the shared State, and each pending wait holds only a weak reference to it. Destroying the
 * handle or calling invalidate therefore makes any already queued handler return without running.
 */
#include "RunLoopTimer.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace mirl::platform {

struct RunLoopTimer::State : std::enable_shared_from_this<RunLoopTimer::State> {
    // Negative delays are clamped to zero before conversion to steady-clock ticks.
    State(asio::io_context& loop, double seconds, bool repeats, std::function<void()> callback)
        : timer(loop),
          interval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(std::max(seconds, 0.0)))),
          repeats(repeats),
          callback(std::move(callback)) {}

    void arm(std::chrono::steady_clock::time_point when) {
        timer.expires_at(when);
        timer.async_wait([weak = weak_from_this()](const std::error_code& error) {
            auto self = weak.lock();
            // A cancelled wait reports an error; a dead or invalidated state means the timer was
            // stopped before the handler got to run.
            if (error || !self || !self->valid) {
                return;
            }
            self->fire();
        });
    }

    void fire() {
        if (repeats) {
            // Scheduled from the previous expiry, so a repeating timer does not drift.
            arm(timer.expiry() + std::max(interval, std::chrono::steady_clock::duration(1)));
        } else {
            // A one-shot timer is marked invalid before its callback runs, so isValid already
            // reads false inside it.
            valid = false;
        }
        // Copied: the callback may invalidate or destroy the timer.
        auto run = callback;
        run();
    }

    asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    bool repeats;
    std::function<void()> callback;
    bool valid = true;
};

std::unique_ptr<RunLoopTimer> RunLoopTimer::schedule(asio::io_context& mainLoop, double seconds,
                                                     bool repeats, std::function<void()> callback) {
    auto state = std::make_shared<State>(mainLoop, seconds, repeats, std::move(callback));
    state->arm(std::chrono::steady_clock::now() + state->interval);
    return std::unique_ptr<RunLoopTimer>(new RunLoopTimer(std::move(state)));
}

RunLoopTimer::~RunLoopTimer() {
    invalidate();
}

void RunLoopTimer::invalidate() {
    if (!state_->valid) {
        return;
    }
    state_->valid = false;
    state_->timer.cancel();
}

bool RunLoopTimer::isValid() const {
    return state_->valid;
}

}  // namespace mirl::platform
