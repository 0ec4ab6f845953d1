#pragma once

// UTF-8 helpers for the rule sets that count and split text in UTF-16 code
// units, the unit the Mac's text and event interfaces use.
//
// Input is expected to be valid UTF-8 (every string that arrives in a request
// is). Should an invalid byte appear anyway, it is read as U+FFFD, one unit,
// so that a malformed string can never slip past a length limit or a pattern
// by confusing the decoder.

#include <cstddef>
#include <string>
#include <string_view>

namespace mirl::unicode {

// The text as UTF-16 code units; characters above U+FFFF become surrogate pairs.
std::u16string utf16(std::string_view utf8);

// The number of UTF-16 code units the text occupies.
std::size_t utf16Length(std::string_view utf8);

// The text lower-cased for the helper's safety rules. Every character whose
// lower-case form is an ASCII letter is mapped: A-Z, the Kelvin sign (to "k")
// and the dotted capital I (to "i"). All other characters are kept, because
// their lower-case forms can never produce the ASCII names and patterns the
// rules look for. The result is valid UTF-8.
std::string lowercased(std::string_view utf8);

}  // namespace mirl::unicode
