#include "KeyTranslation.hpp"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace mirl::platform::x11 {

namespace {

struct KeyPair {
    std::uint16_t keyCode;
    std::uint32_t keysym;
};

constexpr KeyPair kKeys[] = {
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {31, XK_o},
    {32, XK_u},
    {34, XK_i},
    {35, XK_p},
    {37, XK_l},
    {38, XK_j},
    {40, XK_k},
    {45, XK_n},
    {46, XK_m},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {25, XK_9},
    {26, XK_7},
    {28, XK_8},
    {29, XK_0},
    {24, XK_equal},
    {27, XK_minus},
    {30, XK_bracketright},
    {33, XK_bracketleft},
    {39, XK_apostrophe},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {47, XK_period},
    {50, XK_grave},
    {36, XK_Return},
    {48, XK_Tab},
    {49, XK_space},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {115, XK_Home},
    {116, XK_Page_Up},
    {117, XK_Delete},
    {119, XK_End},
    {121, XK_Page_Down},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
    // Modifiers: Command is the Super key on a PC keyboard, Option is Alt.
    {55, XK_Super_L},
    {54, XK_Super_R},
    {56, XK_Shift_L},
    {60, XK_Shift_R},
    {58, XK_Alt_L},
    {61, XK_Alt_R},
    {59, XK_Control_L},
    {62, XK_Control_R},
    {57, XK_Caps_Lock},
};

}  // namespace

std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode) {
    for (const auto& pair : kKeys) {
        if (pair.keyCode == keyCode) {
            return pair.keysym;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> keyCodeForKeysym(std::uint32_t keysym) {
    if (keysym >= XK_A && keysym <= XK_Z) {
        keysym += XK_a - XK_A;
    }
    for (const auto& pair : kKeys) {
        if (pair.keysym == keysym) {
            return pair.keyCode;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> keysymForCodePoint(char32_t codePoint) {
    if (codePoint == U'\n' || codePoint == U'\r') {
        return XK_Return;
    }
    if (codePoint == U'\t') {
        return XK_Tab;
    }
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0) || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return std::nullopt;
    }
    if (codePoint < 0x100) {
        return static_cast<std::uint32_t>(codePoint);
    }
    return 0x01000000u | static_cast<std::uint32_t>(codePoint);
}

}  // namespace mirl::platform::x11
