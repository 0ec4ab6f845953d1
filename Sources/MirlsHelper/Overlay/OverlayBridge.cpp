/*
 * Holds the registered factory, which is empty until the overlay assigns one.
 */
#include "OverlayBridge.hpp"

namespace mirl::OverlayBridge {

std::optional<Factory> make;

}  // namespace mirl::OverlayBridge
