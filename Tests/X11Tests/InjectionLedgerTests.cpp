// The injection ledger and the key translations, without an X server.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <climits>

#include "X11/InjectionLedger.hpp"
#include "X11/KeyTranslation.hpp"
#include "X11/X11Accessibility.hpp"

namespace mirl::platform::x11 {
namespace {

using Kind = InjectionLedger::Kind;

// Three entries are recorded at times 100, 110 and 120 with stamps 1, 2 and 3. The cases below run
// in order against the same ledger, so each expectation depends on what earlier cases already
// consumed.
TEST(InjectionLedger, MatchesEachInjectionOnceOldestFirst) {
    InjectionLedger ledger(1000);
    ledger.record({Kind::keyPress, 38, 0, 0, 100, 1});
    ledger.record({Kind::keyPress, 38, 0, 0, 110, 2});
    ledger.record({Kind::motion, 0, 500, 400, 120, 3});
    struct {
        Kind kind;
        int detail;
        int x;
        int y;
        double at;
        std::optional<std::int64_t> expected;
    } kCases[] = {
        {Kind::keyRelease, 38, 0, 0, 130, std::nullopt},  // a release nobody recorded
        {Kind::keyPress, 38, 0, 0, 130, 1},               // the oldest of two identical presses
        {Kind::keyPress, 38, 0, 0, 131, 2},
        {Kind::keyPress, 38, 0, 0, 132, std::nullopt},   // both used up: the third is foreign
        {Kind::motion, 0, 503, 400, 133, std::nullopt},  // more than a pixel away
        {Kind::motion, 0, 501, INT_MIN, 134, 3},         // an axis the event did not report
        {Kind::motion, 0, 500, 400, 135, std::nullopt},
    };
    for (const auto& test : kCases) {
        EXPECT_EQ(ledger.match(test.kind, test.detail, test.x, test.y, test.at), test.expected)
            << "event at " << test.at;
    }
    // Only successful matches remove entries. Three matches took all three entries and the four
    // misses removed nothing, so the ledger ends empty.
    EXPECT_EQ(ledger.size(), 0u);
}

// With a window of 50, an entry at 0 no longer matches at 51. One at 100 still matches at 150,
// exactly 50 later, so the window's edge is inclusive.
TEST(InjectionLedger, EntriesOlderThanTheWindowNoLongerMatch) {
    InjectionLedger ledger(50);
    ledger.record({Kind::buttonPress, 1, 0, 0, 0, 9});
    EXPECT_FALSE(ledger.match(Kind::buttonPress, 1, 0, 0, 51));
    ledger.record({Kind::buttonPress, 1, 0, 0, 100, 9});
    EXPECT_EQ(ledger.match(Kind::buttonPress, 1, 0, 0, 150), 9);
}

// Each case is checked in both directions, so the two tables must stay inverse for these codes:
// code 36 gives XK_Return and XK_Return gives 36.
TEST(KeyTranslation, VirtualKeyCodesMapBothWays) {
    struct {
        std::uint16_t code;
        std::uint32_t keysym;
    } kCases[] = {{0, XK_a},        {47, XK_period},    {36, XK_Return}, {51, XK_BackSpace},
                  {117, XK_Delete}, {123, XK_Left},     {122, XK_F1},    {55, XK_Super_L},
                  {58, XK_Alt_L},   {59, XK_Control_L}, {50, XK_grave},  {29, XK_0}};
    for (const auto& test : kCases) {
        EXPECT_EQ(keysymForKeyCode(test.code), test.keysym) << test.code;
        EXPECT_EQ(keyCodeForKeysym(test.keysym), test.code) << test.code;
    }
    // The upper-case keysym resolves to the same key as the lower-case one, code 0, while code 10
    // has no keysym at all.
    EXPECT_EQ(keyCodeForKeysym(XK_A), 0);
    EXPECT_FALSE(keysymForKeyCode(10));
}

// ASCII and Latin-1 characters map to their named keysyms and others to 0x01000000 plus the code
// point, so U+20AC gives 0x010020AC. Control characters 0x07 and 0x85 and a lone surrogate get
// none, but newline and tab become Return and Tab.
TEST(KeyTranslation, CodePointsBecomeKeysyms) {
    struct {
        char32_t codePoint;
        std::optional<std::uint32_t> keysym;
    } kCases[] = {
        {U'a', XK_a},         {U'~', XK_asciitilde},  {U'\n', XK_Return},    {U'\t', XK_Tab},
        {0xE9, XK_eacute},    {0x20AC, 0x010020AC},   {0x1F600, 0x0101F600}, {0x07, std::nullopt},
        {0x85, std::nullopt}, {0xD800, std::nullopt},
    };
    for (const auto& test : kCases) {
        EXPECT_EQ(keysymForCodePoint(test.codePoint), test.keysym)
            << static_cast<std::uint32_t>(test.codePoint);
    }
}

// Role names map to role names, and an empty AT-SPI role falls back to AXUnknown.
TEST(AccessibilityRoles, AtspiRolesBecomeTheRoleNamesTheRulesUse) {
    struct {
        const char* atspi;
        const char* ax;
    } kCases[] = {{"password text", "AXSecureTextField"},
                  {"text", "AXTextField"},
                  {"push button", "AXButton"},
                  {"frame", "AXWindow"},
                  {"check box", "AXCheckBox"},
                  {"tearoff menu item", "AXTearoffMenuItem"},
                  {"", "AXUnknown"}};
    for (const auto& test : kCases) {
        EXPECT_EQ(axRoleForAtspiRole(test.atspi), test.ax) << test.atspi;
    }
}

}  // namespace
}  // namespace mirl::platform::x11
