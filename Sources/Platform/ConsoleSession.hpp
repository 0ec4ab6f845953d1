#pragma once

// The console session dictionary: who is on the console and whether the
// screen is locked.

#include <optional>
#include <string_view>

#include "Protocol.hpp"

namespace mirl::platform {

// Keys of the session dictionary, spelled as the window server spells them.
inline constexpr std::string_view sessionOnConsoleKey = "kCGSSessionOnConsoleKey";
inline constexpr std::string_view sessionScreenIsLockedKey = "CGSSessionScreenIsLocked";
inline constexpr std::string_view sessionUserIDKey = "kCGSSessionUserIDKey";
inline constexpr std::string_view sessionUserNameKey = "kCGSSessionUserNameKey";

// Threading: main thread.
class ConsoleSession {
  public:
    virtual ~ConsoleSession() = default;

    // The current session dictionary, or nothing when there is none. The value
    // is loosely typed on purpose: callers must cope with a value that is not
    // an object (not a string-keyed dictionary), with missing keys and with
    // keys whose values are not Booleans.
    virtual std::optional<JSONValue> copyCurrentDictionary() = 0;
};

}  // namespace mirl::platform
