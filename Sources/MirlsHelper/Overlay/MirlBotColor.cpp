/*
 * Looks up a bot colour by name in a fixed table of twelve entries, each holding a light, base and
 * deep tone. The name is lowercased first and then compared with each entry in turn, so the first
 * exact match wins.
 */
#include "MirlBotColor.hpp"

#include <array>
#include <string>

namespace mirl::overlay {

namespace {

struct NamedColor {
    std::string_view name;
    MirlBotColor color;
};

constexpr std::array<NamedColor, 12> kColors{{
    {"rose", {0xFFD1D8, 0xFB7185, 0xE11D48}},
    {"orange", {0xFFD8B5, 0xFB923C, 0xEA580C}},
    {"amber", {0xFFE9A8, 0xFBBF24, 0xD97706}},
    {"lime", {0xE3F9A6, 0xA3E635, 0x65A30D}},
    {"emerald", {0xB8F2DA, 0x34D399, 0x059669}},
    {"teal", {0xB3F0E8, 0x2DD4BF, 0x0D9488}},
    {"sky", {0xC4EAFC, 0x38BDF8, 0x0284C7}},
    {"blue", {0xCFE0FE, 0x60A5FA, 0x2563EB}},
    {"indigo", {0xDCDCFD, 0x818CF8, 0x4F46E5}},
    {"violet", {0xE6DCFE, 0xA78BFA, 0x7C3AED}},
    {"fuchsia", {0xF8D4FC, 0xE879F9, 0xC026D3}},
    {"slate", {0xE2E8F0, 0x94A3B8, 0x475569}},
}};

}  // namespace

std::optional<MirlBotColor> MirlBotColor::named(std::string_view name) {
    // Only ASCII A to Z are lowered, so "Sky" and "SKY" both match "sky". Any other byte is kept
    // as it is and can never match an entry.
    std::string lowered(name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const NamedColor& entry : kColors) {
        if (entry.name == lowered) {
            return entry.color;
        }
    }
    return std::nullopt;
}

}  // namespace mirl::overlay
