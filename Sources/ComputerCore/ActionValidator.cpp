#include "ActionValidator.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "BuildConstants.hpp"
#include "Failures.hpp"
#include "Unicode.hpp"

namespace mirl::ActionValidator {

namespace {

// clang-format off
// Identifiers compared whole, after lower-casing. On a Linux desktop an app's
// identifier is its desktop-entry ID or else its window class, so both forms
// of each terminal, keyring and settings app are listed.
constexpr auto protectedBundles = std::to_array<std::string_view>({
    "com.apple.systempreferences",
    "com.apple.keychainaccess",
    "com.apple.passwords",
    "com.apple.securityagent",
    "com.apple.loginwindow",
    "com.apple.authorizationhost",
    // Terminals: a bot typing into one runs commands as the owner.
    "xterm", "uxterm", "debian-xterm", "debian-uxterm",
    "org.gnome.terminal", "gnome-terminal", "gnome-terminal-server",
    "org.gnome.console", "kgx",
    "org.kde.konsole", "konsole",
    "xfce4-terminal", "org.xfce.terminal",
    "com.gexperts.tilix", "tilix",
    "alacritty", "org.alacritty.alacritty",
    "kitty",
    "terminator",
    "org.wezfurlong.wezterm", "wezterm",
    // Keyring managers.
    "org.gnome.seahorse.application", "seahorse",
    "org.kde.kwalletmanager5", "kwalletmanager5", "kwalletmanager",
    // System settings and authentication prompts.
    "org.gnome.settings", "gnome-control-center",
    "org.kde.systemsettings", "systemsettings", "kdesystemsettings",
    "xfce-settings-manager", "xfce4-settings-manager",
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1",
    build::helperBundleIdentifier,
    build::secondAppIdentifier,
    build::hostBundleIdentifier,
    build::hostComputerIdentifier,
});

// Fragments that mark password managers and the system's authentication UI
// wherever they appear in an identifier.
constexpr std::array<std::string_view, 9> protectedFragments{
    "1password", "bitwarden", "keepass", "lastpass", "dashlane",
    "enpass", "protonpass", "keepersecurity", "localauthentication",
};
// clang-format on

constexpr std::array<std::string_view, 3> commandModifiers{"cmd", "command", "meta"};
constexpr std::array<std::string_view, 3> optionModifiers{"alt", "option", "opt"};
constexpr std::array<std::string_view, 2> controlModifiers{"ctrl", "control"};
constexpr std::array<std::string_view, 5> escapeAndDeleteKeys{"esc", "escape", "delete",
                                                              "backspace", "forwarddelete"};
constexpr std::array<std::string_view, 4> quitAndDeleteKeys{"q", "delete", "backspace",
                                                            "forwarddelete"};
constexpr std::array<std::string_view, 2> quitAndPowerKeys{"q", "power"};

// The shell-payload rule, written for RE2 so that matching takes linear time
// in the text: a backtracking engine spends seconds on a long line of hyphens
// after "rm ". It matches, within one line, the word "rm", white space and
// later a hyphen followed by "r" and "f" in either order, or "curl"/"wget"
// later piped into sh or bash. White space is every Unicode White_Space
// character, as in ICU's \s. RE2's \b looks at ASCII word characters only,
// which finds a boundary wherever a Unicode-aware \b would and a few more
// places, so it never lets a payload through that the Unicode rule catches.
constexpr const char* shellPayloadPattern =
    R"(\brm[\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]+)"
    R"([^\n]*-[^\n]*(?:r[^\n]*f|f[^\n]*r))"
    R"(|(?:curl|wget)[^\n]*\|[\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]*(?:ba)?sh\b)";

const RE2& shellPayload() {
    static const RE2 pattern = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingUTF8);
        options.set_case_sensitive(true);
        options.set_log_errors(false);
        return RE2(shellPayloadPattern, options);
    }();
    // An invalid pattern is a programming error that the tests catch; failing
    // closed here keeps a broken build from waving every text through.
    if (!pattern.ok()) {
        throw failure::protectedText;
    }
    return pattern;
}

template <typename List>
bool containsAny(const std::set<std::string, std::less<>>& pieces, const List& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return pieces.contains(name); });
}

std::string_view trimmed(std::string_view piece) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!piece.empty() && isBlank(piece.front())) {
        piece.remove_prefix(1);
    }
    while (!piece.empty() && isBlank(piece.back())) {
        piece.remove_suffix(1);
    }
    return piece;
}

std::set<std::string, std::less<>> keyPieces(std::string_view key) {
    std::string lowered = unicode::lowercased(key);
    std::set<std::string, std::less<>> pieces;
    std::string_view rest = lowered;
    while (true) {
        std::size_t plus = rest.find('+');
        std::string_view piece = rest.substr(0, plus);
        if (!piece.empty()) {
            pieces.emplace(trimmed(piece));
        }
        if (plus == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(plus + 1);
    }
    return pieces;
}

bool isOwnerShortcut(const std::set<std::string, std::less<>>& pieces) {
    if (!containsAny(pieces, commandModifiers)) {
        return false;
    }
    bool hasOption = containsAny(pieces, optionModifiers);
    if (hasOption && containsAny(pieces, escapeAndDeleteKeys)) {
        return true;
    }
    if (pieces.contains("shift") && containsAny(pieces, quitAndDeleteKeys)) {
        return true;
    }
    if (containsAny(pieces, controlModifiers)) {
        // Control-Option-Command-Period is also the owner's stop hot key.
        return containsAny(pieces, quitAndPowerKeys) || (hasOption && pieces.contains("."));
    }
    return false;
}

}  // namespace

bool isProtectedBundle(std::string_view bundleId) {
    std::string lowered = unicode::lowercased(bundleId);
    if (std::find(protectedBundles.begin(), protectedBundles.end(), lowered) !=
        protectedBundles.end()) {
        return true;
    }
    return std::any_of(
        protectedFragments.begin(), protectedFragments.end(),
        [&](std::string_view fragment) { return lowered.find(fragment) != std::string::npos; });
}

void validateBundle(std::string_view bundleId) {
    if (isProtectedBundle(bundleId)) {
        throw failure::protectedApp;
    }
}

void validateKey(std::string_view key) {
    if (isOwnerShortcut(keyPieces(key))) {
        throw failure::protectedKey;
    }
}

void validateText(std::string_view text) {
    bool hasNul = text.find('\0') != std::string_view::npos;
    if (hasNul || unicode::utf16Length(text) > maxTextUnits) {
        throw failure::invalidText;
    }
    if (RE2::PartialMatch(unicode::lowercased(text), shellPayload())) {
        throw failure::protectedText;
    }
}

}  // namespace mirl::ActionValidator
