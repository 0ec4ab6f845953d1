/*
 * Checks the KeyTables lookups. modifier maps each alias to a key code and a flag, keyCode covers
 * 76 key names, and both match names exactly and are case-sensitive.
 */
#include <gtest/gtest.h>

#include "KeyTables.hpp"

namespace mirl {
namespace {

// Aliases give the same result: cmd, command and meta all give 55 with the Command flag.
TEST(KeyTables, NamesEveryModifier) {
    const struct {
        const char* name;
        std::uint16_t code;
        std::uint64_t flag;
    } kCases[] = {
        {"cmd", 55, 0x100000},  {"command", 55, 0x100000}, {"meta", 55, 0x100000},
        {"shift", 56, 0x20000}, {"ctrl", 59, 0x40000},     {"control", 59, 0x40000},
        {"alt", 58, 0x80000},   {"option", 58, 0x80000},   {"opt", 58, 0x80000},
    };
    for (const auto& c : kCases) {
        auto found = KeyTables::modifier(c.name);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->keyCode, c.code) << c.name;
        EXPECT_EQ(found->flag, c.flag) << c.name;
    }
    EXPECT_FALSE(KeyTables::modifier("hyper"));
    // The match is exact, so a capitalised name finds nothing.
    EXPECT_FALSE(KeyTables::modifier("Cmd"));  // callers lower-case first
}

TEST(KeyTables, NamesSeventySixKeys) {
    // Only a sample of the 76 names is checked below, along with their codes.
    EXPECT_EQ(KeyTables::keyCount(), 76u);
    const struct {
        const char* name;
        std::uint16_t code;
    } kCases[] = {
        // clang-format off
        {"a", 0},          {"b", 11},        {"q", 12},          {"t", 17},      {"m", 46},
        {"1", 18},         {"5", 23},        {"6", 22},          {"0", 29},      {"=", 24},
        {"-", 27},         {"]", 30},        {"[", 33},          {"'", 39},      {";", 41},
        {"\\", 42},        {",", 43},        {"/", 44},          {".", 47},      {"`", 50},
        {"return", 36},    {"enter", 36},    {"tab", 48},        {"space", 49},  {"delete", 51},
        {"backspace", 51}, {"escape", 53},   {"esc", 53},        {"home", 115},  {"pageup", 116},
        {"end", 119},      {"pagedown", 121}, {"forwarddelete", 117}, {"left", 123},
        {"right", 124},    {"down", 125},    {"up", 126},        {"f1", 122},    {"f2", 120},
        {"f3", 99},        {"f4", 118},      {"f5", 96},         {"f6", 97},     {"f7", 98},
        {"f8", 100},       {"f9", 101},      {"f10", 109},       {"f11", 103},   {"f12", 111},
        // clang-format on
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(KeyTables::keyCode(c.name), std::optional<std::uint16_t>(c.code)) << c.name;
    }
    // Unknown names, an empty name, an upper-case letter, a modifier name and a non-ASCII letter
    // all give nothing.
    for (const char* unknown : {"f13", "keypadenter", "A", "", "cmd", "ä"}) {
        EXPECT_FALSE(KeyTables::keyCode(unknown)) << unknown;
    }
}

}  // namespace
}  // namespace mirl
