#include "KeyTables.hpp"

#include <array>
#include <utility>

namespace mirl::KeyTables {

namespace {

constexpr std::array<std::pair<std::string_view, Modifier>, 9> kModifiers{{
    {"cmd", {55, commandFlag}},
    {"command", {55, commandFlag}},
    {"meta", {55, commandFlag}},
    {"shift", {56, shiftFlag}},
    {"ctrl", {59, controlFlag}},
    {"control", {59, controlFlag}},
    {"alt", {58, alternateFlag}},
    {"option", {58, alternateFlag}},
    {"opt", {58, alternateFlag}},
}};

// Grouped as the keyboard groups them, several to a line.
// clang-format off
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 76> kKeys{{
    // Letters.
    {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},
    {"x", 7},  {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14},
    {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35},
    {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46},
    // Digits.
    {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25},
    {"7", 26}, {"8", 28}, {"0", 29},
    // Punctuation.
    {"=", 24}, {"-", 27}, {"]", 30}, {"[", 33}, {"'", 39}, {";", 41}, {"\\", 42},
    {",", 43}, {"/", 44}, {".", 47}, {"`", 50},
    // Named keys. "enter" is the main Return key and "delete" the backspace
    // key; the forward-delete key has only its own name.
    {"return", 36}, {"enter", 36}, {"tab", 48}, {"space", 49}, {"backspace", 51},
    {"delete", 51}, {"escape", 53}, {"esc", 53}, {"home", 115}, {"pageup", 116},
    {"forwarddelete", 117}, {"end", 119}, {"pagedown", 121}, {"left", 123},
    {"right", 124}, {"down", 125}, {"up", 126},
    // Function keys.
    {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97},
    {"f7", 98}, {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
}};
// clang-format on

}  // namespace

std::optional<Modifier> modifier(std::string_view name) {
    for (const auto& [entry, value] : kModifiers) {
        if (entry == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> keyCode(std::string_view name) {
    for (const auto& [entry, code] : kKeys) {
        if (entry == name) {
            return code;
        }
    }
    return std::nullopt;
}

std::size_t keyCount() {
    return kKeys.size();
}

}  // namespace mirl::KeyTables
