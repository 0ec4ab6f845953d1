#pragma once

// The record of every input event the helper injects through XTest, written
// before the event is sent. The X server marks every XTest event with the same
// device, so this ledger is what tells the helper's own input apart from
// another XTest client's (a VNC server, xdotool, the owner's own tools): each
// raw XTest event the server reports uses up the oldest matching entry younger
// than the window; a raw XTest event with no entry is someone else's.
//
// Threading: recorded on the main thread, matched on the X event thread; one
// lock guards the entries.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace mirl::platform::x11 {

class InjectionLedger {
  public:
    enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease };

    struct Entry {
        Kind kind = Kind::motion;
        // Button number or key code; 0 for motion.
        int detail = 0;
        // Absolute root coordinates of a motion.
        int x = 0;
        int y = 0;
        double atMs = 0;
        // The value the poster stamped into the event, handed back to the tap.
        std::int64_t userData = 0;
    };

    explicit InjectionLedger(double windowMs = 1000) : windowMs_(windowMs) {}

    void record(const Entry& entry);
    // Uses up the oldest entry of `kind` and `detail` (and, for a motion, within
    // one pixel of x, y; INT_MIN for an axis the event did not
    // report) recorded at most the window before `nowMs`. Answers
    // its stamped value, or nothing when the event was not the helper's.
    std::optional<std::int64_t> match(Kind kind, int detail, int x, int y, double nowMs);
    std::size_t size() const;

  private:
    void expire(double nowMs);

    double windowMs_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
};

}  // namespace mirl::platform::x11
