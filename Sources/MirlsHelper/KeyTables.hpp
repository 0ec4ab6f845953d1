#pragma once

// The names a bot may use in a key combination, and the Mac's virtual key
// codes and event flags they stand for. Names are matched after
// lower-casing. Pure lookups; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirl::KeyTables {

// Event flags carried by key events while a modifier is held.
inline constexpr std::uint64_t commandFlag = 0x100000;
inline constexpr std::uint64_t shiftFlag = 0x20000;
inline constexpr std::uint64_t controlFlag = 0x40000;
inline constexpr std::uint64_t alternateFlag = 0x80000;

// The period key, which with Control, Option and Command is the owner's stop shortcut.
inline constexpr std::uint16_t periodKeyCode = 47;

struct Modifier {
    std::uint16_t keyCode = 0;
    std::uint64_t flag = 0;
};

// The modifier named `name` (lower case): cmd, command, meta, shift, ctrl,
// control, alt, option, opt.
std::optional<Modifier> modifier(std::string_view name);

// The virtual key code of the key named `name` (lower case): letters,
// digits, punctuation, named keys and f1 to f12.
std::optional<std::uint16_t> keyCode(std::string_view name);

// Number of key names known to `keyCode`.
std::size_t keyCount();

}  // namespace mirl::KeyTables
