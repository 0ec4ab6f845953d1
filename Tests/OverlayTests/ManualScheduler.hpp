/*
 * Stands in for the overlay's timer source with a clock that moves only when a test calls advance.
 * schedule stores a Timer due at now plus the delay, keeps it in timers and logs the delay in
 * scheduled. advance repeatedly fires the earliest valid timer that falls within the new end time.
 * Repeating timers move forward one interval each time they fire, and one-shot timers become
 * invalid. When the pass ends, invalid timers are dropped and the clock rests at the new end time.
 * Tests pass it in as the OverlayScheduler, read scheduled and pendingCount, and never wait on
 * real time.
 */
#pragma once

// A scheduler on a manual clock: timers fire only when a test advances time,
// in the order of their due times.

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "OverlayScheduler.hpp"

namespace mirl::overlay {

class ManualScheduler : public OverlayScheduler {
  public:
    // invalidate also clears fire, so objects captured by the callback are released straight away
    // rather than when the timer is erased.
    struct Timer : OverlayTimer {
        double due = 0;
        double interval = 0;
        bool repeats = false;
        bool valid = true;
        std::function<void()> fire;
        void invalidate() override {
            valid = false;
            fire = nullptr;
        }
        bool isValid() const override { return valid; }
    };

    std::shared_ptr<OverlayTimer> schedule(double seconds, bool repeats,
                                           std::function<void()> fire) override {
        auto timer = std::make_shared<Timer>();
        timer->due = now + seconds;
        timer->interval = seconds;
        timer->repeats = repeats;
        timer->fire = std::move(fire);
        timers.push_back(timer);
        scheduled.push_back(seconds);
        return timer;
    }

    // Moves the clock forward, firing every timer that comes due on the way.
    void advance(double seconds) {
        // The 1e-9 slack lets a timer due exactly at the end fire despite floating rounding: 2.99
        // followed by 0.01 must still reach a timer due at 3.0.
        double end = now + seconds + 1e-9;
        for (;;) {
            std::shared_ptr<Timer> next;
            for (auto& timer : timers) {
                // The strict < keeps the first of several timers with equal due times, so ties
                // fire in scheduling order.
                if (timer->valid && timer->due <= end && (!next || timer->due < next->due)) {
                    next = timer;
                }
            }
            if (!next) {
                break;
            }
            now = std::max(now, next->due);
            // The callback is copied first, so a callback that invalidates its own timer (which
            // clears fire) cannot destroy the function while it runs.
            auto fire = next->fire;
            if (next->repeats) {
                next->due += next->interval;
            } else {
                next->valid = false;
            }
            // A timer that a callback schedules is appended to timers and fires in this same pass
            // if it falls due by end.
            if (fire) {
                fire();
            }
        }
        // The clock ends at the requested time even when nothing fired. The max keeps it from
        // moving back when the last timer fired slightly past end.
        now = std::max(now, end - 1e-9);
        // Invalid timers are erased only here, after the loop, so the loop never has to mutate the
        // vector while scanning it.
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [](const auto& timer) { return !timer->valid; }),
                     timers.end());
    }

    // Counts timers that can still fire, which skips any invalidated since the last advance.
    int pendingCount() const {
        return static_cast<int>(std::count_if(timers.begin(), timers.end(),
                                              [](const auto& timer) { return timer->valid; }));
    }

    double now = 0;
    std::vector<std::shared_ptr<Timer>> timers;
    std::vector<double> scheduled;  // every interval asked for, in order
};

}  // namespace mirl::overlay
