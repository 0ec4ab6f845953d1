#pragma once

// Cuts texts read from other apps (window titles, element labels and
// values) to a number of user-perceived characters, never inside one.

#include <cstddef>
#include <string>
#include <string_view>

namespace mirl::TextLimits {

// The first `count` characters (extended grapheme clusters) of the UTF-8
// text. Invalid UTF-8 is replaced by U+FFFD first, so the result is always
// valid UTF-8 and can go into JSON.
std::string prefix(std::string_view utf8, std::size_t count);

}  // namespace mirl::TextLimits
