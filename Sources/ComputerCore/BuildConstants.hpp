#pragma once

// Build-time constants of the helper, defined once.

#include <cstdint>
#include <string_view>

namespace mirl::build {

// Prefixed to every message the channel MACs: handshake proofs, the session
// key derivation and envelope MACs. Exactly 16 ASCII bytes ending with ':'.
inline constexpr std::string_view channelContextLabel = "mirls-helper-v1:";
static_assert(channelContextLabel.size() == 16 && channelContextLabel.back() == ':');

// The product's reverse-DNS prefix. Every identifier the product owns starts
// with it followed by a dot.
inline constexpr std::string_view reverseDNSPrefix = "com.mirl";

// Bundle identifier of the helper application (MirlsHelper).
inline constexpr std::string_view helperBundleIdentifier = "com.mirl.helper";

// The product's second app identifier: the reverse-DNS prefix followed by ".app".
inline constexpr std::string_view secondAppIdentifier = "com.mirl.app";

// Bundle identifier of the host app that starts the helper.
inline constexpr std::string_view hostBundleIdentifier = "com.mirl.desktop";

// The host app's identifier followed by ".computer".
inline constexpr std::string_view hostComputerIdentifier = "com.mirl.desktop.computer";

// Stamped into the source user-data field of every input event the helper
// synthesises, so that the human-input monitor can tell the helper's own
// events from the owner's. The bytes spell "MIRLSHLP"; any fixed non-zero
// value works, but it must never change between the poster and the monitor.
inline constexpr std::int64_t eventTag = 0x4D49524C53484C50;
static_assert(eventTag != 0);

// The four-character signature of the owner's stop hot key ("MrlS"), used
// when the key is registered and when a hot-key event is recognised.
inline constexpr std::uint32_t hotKeySignature = 0x4D726C53;

namespace detail {

constexpr bool isLowerCaseASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) {
            return false;
        }
    }
    return true;
}

constexpr bool hasPrefixAndRest(std::string_view text, std::string_view prefix,
                                std::string_view rest) {
    return text.size() == prefix.size() + rest.size() && text.substr(0, prefix.size()) == prefix &&
           text.substr(prefix.size()) == rest;
}

constexpr bool startsWithPrefixAndDot(std::string_view text, std::string_view prefix) {
    return text.size() > prefix.size() + 1 && text.substr(0, prefix.size()) == prefix &&
           text[prefix.size()] == '.';
}

}  // namespace detail

// The protected-app list compares lower-cased identifiers, so the product's
// own identifiers must be lower case to be matched at all.
static_assert(detail::isLowerCaseASCII(reverseDNSPrefix));
static_assert(detail::isLowerCaseASCII(helperBundleIdentifier));
static_assert(detail::isLowerCaseASCII(secondAppIdentifier));
static_assert(detail::isLowerCaseASCII(hostBundleIdentifier));
static_assert(detail::isLowerCaseASCII(hostComputerIdentifier));
static_assert(detail::hasPrefixAndRest(secondAppIdentifier, reverseDNSPrefix, ".app"));
static_assert(detail::hasPrefixAndRest(hostComputerIdentifier, hostBundleIdentifier, ".computer"));
static_assert(detail::startsWithPrefixAndDot(helperBundleIdentifier, reverseDNSPrefix));
static_assert(detail::startsWithPrefixAndDot(hostBundleIdentifier, reverseDNSPrefix));

}  // namespace mirl::build
