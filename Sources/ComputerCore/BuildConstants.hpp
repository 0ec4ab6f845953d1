#pragma once

// Build-time constants of the helper, defined once.

#include <string_view>

namespace mirl::build {

// Prefixed to every message the channel MACs: handshake proofs, the session
// key derivation and envelope MACs. Exactly 16 ASCII bytes ending with ':'.
inline constexpr std::string_view channelContextLabel = "mirls-helper-v1:";
static_assert(channelContextLabel.size() == 16 && channelContextLabel.back() == ':');

}  // namespace mirl::build
