// The text rules a bot's input goes through: validateText against a plain
// reference of the shell-payload rule, textChunks' invariants, and
// validateKey and validateBundle on arbitrary bytes. The first byte picks the
// chunk size; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ActionValidator.hpp"
#include "Failures.hpp"
#include "InputPlanning.hpp"
#include "Unicode.hpp"

namespace {

// Only ASCII letters, digits and the underscore count as word units, so a non-ASCII unit such as é
// right before "rm" still leaves a word boundary there.
bool isWordUnit(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'_';
}

// The space units are single UTF-16 units: tab through carriage return, the plain space, and the
// listed wider Unicode spaces and separators.
bool isSpaceUnit(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// compare clips the range at the end of s, so a word running past the end never matches; at may
// equal s.size(), which the loops below can reach, but must not exceed it.
bool startsWith(const std::u16string& s, std::size_t at, std::u16string_view word) {
    return s.compare(at, word.size(), word) == 0;
}

// "-" followed later by `a` and then `b`, all before the end of the line.
bool hyphenThen(const std::u16string& s, std::size_t from, char16_t a, char16_t b) {
    // seen counts the stages found so far. For "-x -rf" from 0: '-' makes 1, 'r' makes 2, 'f'
    // makes 3 and returns true; other units in between are skipped, and a newline ends the search.
    int seen = 0;
    for (std::size_t i = from; i < s.size() && s[i] != u'\n'; ++i) {
        char16_t want = seen == 0 ? u'-' : seen == 1 ? a : b;
        if (s[i] == want && ++seen == 3) {
            return true;
        }
    }
    return false;
}

// The shell-payload rule written out by hand, on the lower-cased text.
bool referenceMatch(const std::u16string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only "rm" needs a boundary before it; "curl" and "wget" below match even inside a longer
        // word.
        bool boundaryBefore = i == 0 || !isWordUnit(s[i - 1]);
        // "rm" must be followed by at least one space unit, so "rmdir" and a trailing "rm" never
        // match.
        if (boundaryBefore && startsWith(s, i, u"rm") && i + 2 < s.size() &&
            isSpaceUnit(s[i + 2])) {
            std::size_t p = i + 2;
            while (p < s.size() && isSpaceUnit(s[p])) {
                ++p;
            }
            // Both orders count, so "rm  -fr x" and "rm -r -f x" both match.
            if (hyphenThen(s, p, u'r', u'f') || hyphenThen(s, p, u'f', u'r')) {
                return true;
            }
        }
        if (startsWith(s, i, u"curl") || startsWith(s, i, u"wget")) {
            for (std::size_t k = i + 4; k < s.size() && s[k] != u'\n'; ++k) {
                if (s[k] != u'|') {
                    continue;
                }
                std::size_t p = k + 1;
                while (p < s.size() && isSpaceUnit(s[p])) {
                    ++p;
                }
                // The shell name must end the text or be followed by a non-word unit: "| bash" and
                // "|sh -" match, "| bashful" does not.
                for (std::u16string_view shell : {u"bash", u"sh"}) {
                    std::size_t end = p + shell.size();
                    if (startsWith(s, p, shell) && (end == s.size() || !isWordUnit(s[end]))) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The chunk size runs from 0 to 39; with 0 the chunk check below only passes when textChunks
    // returns no chunks.
    int chunkSize = data[0] % 40;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    bool refused = false;
    try {
        mirl::ActionValidator::validateText(text);
    } catch (const mirl::HelperFailure& failure) {
        // Text refused as invalid ends the run; none of the later checks are made for it.
        if (failure == mirl::failure::invalidText) {
            return 0;
        }
        if (!(failure == mirl::failure::protectedText)) {
            __builtin_trap();
        }
        refused = true;
    }
    // The reference is consulted only for texts of at most 2048 bytes; longer texts skip this
    // comparison.
    if (text.size() <= 2048 &&
        refused != referenceMatch(mirl::unicode::utf16(mirl::unicode::lowercased(text)))) {
        __builtin_trap();
    }

    std::u16string units = mirl::unicode::utf16(text);
    std::u16string joined;
    auto chunks = mirl::InputPlanning::textChunks(text, chunkSize);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        std::size_t length = chunks[i].size();
        bool isLast = i + 1 == chunks.size();
        // Each chunk holds 1 to chunkSize units, and every chunk but the last holds at least
        // chunkSize - 1. With chunkSize 4 a middle chunk may have 3 or 4 units; with chunkSize 1
        // every chunk has exactly one.
        if (length == 0 || length > static_cast<std::size_t>(chunkSize) ||
            (!isLast && length + 1 < static_cast<std::size_t>(chunkSize))) {
            __builtin_trap();
        }
        joined += chunks[i];
    }
    // With chunkSize 0 there are no chunks to join, so the comparison with the whole text is made
    // only from 1 up.
    if (chunkSize >= 1 && joined != units) {
        __builtin_trap();
    }

    // validateKey and validateBundle may refuse any input, but only with their own protected
    // failure.
    try {
        mirl::ActionValidator::validateKey(text);
    } catch (const mirl::HelperFailure& failure) {
        if (!(failure == mirl::failure::protectedKey)) {
            __builtin_trap();
        }
    }
    try {
        mirl::ActionValidator::validateBundle(text);
    } catch (const mirl::HelperFailure& failure) {
        if (!(failure == mirl::failure::protectedApp)) {
            __builtin_trap();
        }
    }
    return 0;
}
