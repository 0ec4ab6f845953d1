#pragma once

// Safety rules that hold even inside a session the owner granted: apps that
// only the owner may control, system shortcuts that belong to the owner, and
// texts a bot may not type. Pure functions; safe to call from any thread.

#include <string_view>

namespace mirl::ActionValidator {

// Fails with "protected_app" when the bundle identifier names a password
// manager, a system security or settings app, or this product itself.
void validateBundle(std::string_view bundleId);

// Whether validateBundle would refuse the identifier.
bool isProtectedBundle(std::string_view bundleId);

// Fails with "protected_key" for the owner's system shortcuts. `key` is a
// combination of names joined by "+", such as "cmd+shift+q".
void validateKey(std::string_view key);

// Fails with "invalid_params" when the text exceeds 16384 UTF-16 code units
// or holds a NUL, and with "protected_text" when it carries a shell payload
// (recursive forced deletion, or a download piped into a shell).
void validateText(std::string_view text);

inline constexpr std::size_t maxTextUnits = 16384;

}  // namespace mirl::ActionValidator
