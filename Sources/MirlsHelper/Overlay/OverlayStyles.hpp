#pragma once

// The frame's style for each visual: violet while the bot acts (fainter once
// the owner has taken over, half strength while stopping), amber while an
// approval waits, green when done.

#include "ControlOverlayVisual.hpp"

namespace mirl::overlay {

inline FrameStyle frameStyleFor(ControlOverlayVisual::Kind kind) {
    using Kind = ControlOverlayVisual::Kind;
    switch (kind) {
        case Kind::botActing:
        case Kind::hidden:
            return {0x9D8CFF, 0xC9BFFF, 1.0};
        case Kind::humanInControl:
            return {0x9D8CFF, 0xC9BFFF, 0.38};
        case Kind::waitingApproval:
            return {0xFFB648, 0xFFD89A, 1.0};
        case Kind::stopping:
            return {0x9D8CFF, 0xC9BFFF, 0.5};
        case Kind::done:
            return {0x3DDC97, 0xA6F3CF, 0.85};
    }
    return {};
}

}  // namespace mirl::overlay
