/*
 * Builds each case of the shared overlay value and turns cases and moods into their string names.
 * The factories put the action or summary into `text` only for botActing and waitingApproval and
 * leave it empty for the others. As a result, two visuals compare equal exactly when case, bot
 * name and payload match. `hidden` is built by the header's inline default.
 */
#include "ControlOverlayVisual.hpp"

#include <utility>

namespace mirl::overlay {

ControlOverlayVisual ControlOverlayVisual::botActing(std::string botName, std::string action) {
    return {Kind::botActing, std::move(botName), std::move(action)};
}

ControlOverlayVisual ControlOverlayVisual::humanInControl(std::string botName) {
    return {Kind::humanInControl, std::move(botName), {}};
}

ControlOverlayVisual ControlOverlayVisual::waitingApproval(std::string botName,
                                                           std::string summary) {
    return {Kind::waitingApproval, std::move(botName), std::move(summary)};
}

ControlOverlayVisual ControlOverlayVisual::stopping(std::string botName) {
    return {Kind::stopping, std::move(botName), {}};
}

ControlOverlayVisual ControlOverlayVisual::done(std::string botName) {
    return {Kind::done, std::move(botName), {}};
}

std::string_view ControlOverlayVisual::caseName() const {
    switch (kind) {
        case Kind::botActing:
            return "botActing";
        case Kind::humanInControl:
            return "humanInControl";
        case Kind::waitingApproval:
            return "waitingApproval";
        case Kind::stopping:
            return "stopping";
        case Kind::done:
            return "done";
        case Kind::hidden:
            return "hidden";
    }
    // Reached only if `kind` holds a value outside the listed enumerators; it falls back to the
    // name the hidden case uses.
    return "hidden";
}

std::string_view moodName(MirlMood mood) {
    switch (mood) {
        case MirlMood::working:
            return "working";
        case MirlMood::paused:
            return "paused";
        case MirlMood::alert:
            return "alert";
        case MirlMood::happy:
            return "happy";
        case MirlMood::still:
            return "still";
    }
    // Likewise, a mood outside the enumerators gets the name of `still`.
    return "still";
}

}  // namespace mirl::overlay
