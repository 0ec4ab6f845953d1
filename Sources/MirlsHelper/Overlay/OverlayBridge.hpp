#pragma once

// How start-up gets an indicator without naming the overlay's types: the
// overlay registers a factory here, and start-up calls it with the owner's
// three callbacks (take over, hand back, stop).

#include <functional>
#include <memory>
#include <optional>

#include "ControlIndicator.hpp"

namespace mirl::OverlayBridge {

using Factory = std::function<std::shared_ptr<ControlIndicator>(
    std::function<void()> takeOver, std::function<void()> handBack, std::function<void()> stop)>;

// Set by the overlay's registration; absent until then.
extern std::optional<Factory> make;

}  // namespace mirl::OverlayBridge
