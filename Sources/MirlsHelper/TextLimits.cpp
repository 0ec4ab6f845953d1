/*
 * Cuts UTF-8 text to a number of grapheme clusters. Malformed bytes are replaced first, so ICU
 * reads valid text; an ICU character break iterator then walks cluster boundaries and the text is
 * cut at the last one reached. Any ICU setup failure yields an empty string.
 */
#include "TextLimits.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

#include "Protocol.hpp"

namespace mirl::TextLimits {

namespace {

// Decodes UTF-8, replacing each malformed sequence with U+FFFD.
std::string sanitised(std::string_view text) {
    if (isValidUTF8(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The length is taken from the lead byte: 0xE2 gives 3, and a stray continuation byte such
        // as 0x80 gives 2 and then fails validation.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i + length <= text.size() && isValidUTF8(text.substr(i, length))) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        // One byte per replacement, so each bad byte gets its own U+FFFD and decoding resumes at
        // the next byte.
        ++i;
    }
    return out;
}

struct BreakCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

std::string prefix(std::string_view utf8, std::size_t count) {
    std::string text = sanitised(utf8);
    // Every character takes at least one byte, so a text this short is whole.
    if (text.size() <= count) {
        // Example: a 5-byte text with count 5 or more comes back without opening ICU.
        return text;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) {
        return std::string();
    }
    std::unique_ptr<UBreakIterator, BreakCloser> breaks(
        ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status));
    if (U_FAILURE(status)) {
        return std::string();
    }
    ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) {
        return std::string();
    }
    // end starts at offset 0, so a count of 0 yields an empty string.
    int32_t end = ubrk_first(breaks.get());
    for (std::size_t taken = 0; taken < count; ++taken) {
        int32_t next = ubrk_next(breaks.get());
        if (next == UBRK_DONE) {
            // Fewer clusters than count: the whole text is kept.
            return text;
        }
        end = next;
    }
    // With UTF-8 text the break offsets are byte offsets.
    return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace mirl::TextLimits
