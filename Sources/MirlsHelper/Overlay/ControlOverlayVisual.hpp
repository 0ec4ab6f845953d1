#pragma once

// The value types the whole overlay shares: what it shows, the frame's style
// and the mascot's mood.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirl::overlay {

// What the overlay shows. `text` is the action for `botActing` and the
// summary for `waitingApproval`, and always empty for the other cases, so
// that equality of case and payload is plain member equality.
struct ControlOverlayVisual {
    enum class Kind { botActing, humanInControl, waitingApproval, stopping, done, hidden };

    Kind kind = Kind::hidden;
    std::string botName;
    std::string text;

    static ControlOverlayVisual botActing(std::string botName, std::string action);
    static ControlOverlayVisual humanInControl(std::string botName);
    static ControlOverlayVisual waitingApproval(std::string botName, std::string summary);
    static ControlOverlayVisual stopping(std::string botName);
    static ControlOverlayVisual done(std::string botName);
    static ControlOverlayVisual hidden() { return {}; }

    bool isHidden() const { return kind == Kind::hidden; }
    // The case's name ("botActing", ...), used for file names and test output.
    std::string_view caseName() const;

    bool operator==(const ControlOverlayVisual&) const = default;
};

// Colours and strength of the glowing display frame.
struct FrameStyle {
    std::uint32_t core = 0x9D8CFF;
    std::uint32_t light = 0xC9BFFF;
    double intensity = 1.0;

    bool operator==(const FrameStyle&) const = default;
};

enum class MirlMood { working, paused, alert, happy, still };

std::string_view moodName(MirlMood mood);

}  // namespace mirl::overlay
