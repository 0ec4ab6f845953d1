#pragma once

// Translation between the desktop seam's key codes (the platform's virtual
// key codes, which the helper's key tables are written in) and X keysyms,
// and from Unicode code points to the keysyms that type them.

#include <cstdint>
#include <optional>

namespace mirl::platform::x11 {

// The keysym a virtual key code stands for (letters as lower case), or
// nothing for a code without an X counterpart.
std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode);

// The virtual key code of a keysym (either case of a letter), or nothing.
std::optional<std::uint16_t> keyCodeForKeysym(std::uint32_t keysym);

// The keysym that types `codePoint`: Return for line breaks, Tab, Latin-1 as
// itself, everything else as a Unicode keysym. Nothing for other control
// characters and for values outside Unicode.
std::optional<std::uint32_t> keysymForCodePoint(char32_t codePoint);

}  // namespace mirl::platform::x11
