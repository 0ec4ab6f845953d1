// The refusal texts, the details line and the alert switch.

#include "MirlStorageProvider.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(RefusalTexts, AreTheProductsExactWords) {
    EXPECT_STREQ(MirlRefusalTitle(), "Mirl couldn't open its secure storage");
    EXPECT_STREQ(MirlRefusalQuitButton(), "Quit");
    EXPECT_STREQ(MirlRefusalDetailsButton(), "Details");
    EXPECT_EQ(std::string(MirlRefusalMessage()),
              "Mirl keeps your sign-ins and keys locked in the Keychain. This start couldn't "
              "open them, so Mirl closed to keep them safe.\n\nOpen Mirl again. If this keeps "
              "happening, download Mirl again from " MIRL_DOWNLOAD_URL
              " and replace the app. Your agents and data stay on this Mac.");
}

// A 300-byte buffer filled with 'x' shows whether anything was written at buffer[size]. Output
// keeps at most size - 1 characters plus a terminator: "ten bytes" keeps 9 ("Secure st"), "one
// byte" only the terminator.
TEST(RefusalTexts, DetailsFormatTruncateAndIgnoreEmptyBuffers) {
    struct {
        const char* name;
        const char* reason;
        size_t size;
        const char* expected;
    } const kCases[] = {
        {"tag", "bootstrap", 256, "Secure storage start refused at: bootstrap (exit 78)."},
        {"null reason", nullptr, 256, "Secure storage start refused at: unknown (exit 78)."},
        {"ten bytes", "home", 10, "Secure st"},
        {"one byte", "home", 1, ""},
        {"one byte short", "path", 48, "Secure storage start refused at: path (exit 78)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        char buffer[300];
        std::memset(buffer, 'x', sizeof buffer);
        MirlRefusalDetails(c.reason, buffer, c.size);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], 'x') << "nothing is written past the given size";
    }
    // A size of 0 must leave the buffer as it was, not even writing a terminator.
    char untouched[4] = {'a', 'b', 'c', '\0'};
    MirlRefusalDetails("home", untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    // A null buffer with a nonzero size must be ignored.
    MirlRefusalDetails("home", nullptr, 10);  // must not crash
}

// Only the exact string "0" turns the alert off; unset, empty, "00", "false" and "1" all keep it
// on.
TEST(RefusalTexts, AlertIsSwitchedOffOnlyByExactlyZero) {
    struct {
        const char* setting;
        bool shows;
    } const kCases[] = {
        {nullptr, true}, {"0", false}, {"00", true}, {"false", true}, {"", true}, {"1", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
        EXPECT_EQ(MirlRefusalShowsAlert(c.setting), c.shows);
    }
}
