#pragma once

// A bot's colour: three sRGB tones of one hue, as 0xRRGGBB values.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirl::overlay {

struct MirlBotColor {
    std::uint32_t light = 0xE6DCFE;
    std::uint32_t base = 0xA78BFA;
    std::uint32_t deep = 0x7C3AED;

    // The colour with that name, compared without case; nothing for a name
    // outside the twelve.
    static std::optional<MirlBotColor> named(std::string_view name);
    // The colour worn wherever none is known.
    static MirlBotColor violet() { return {}; }

    bool operator==(const MirlBotColor&) const = default;
};

}  // namespace mirl::overlay
