/*
 * Decodes UTF-8 one code point at a time with decodeNext, then either converts it to UTF-16 code
 * units, counts those units, or writes it back as UTF-8 with a narrow lowercase mapping. Decoding
 * is lenient: each malformed byte becomes U+FFFD and consumes exactly one byte, so every loop
 * always advances and never throws.
 */
#include "Unicode.hpp"

namespace mirl::unicode {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes one character starting at `index` and advances past it. A
// malformed sequence (stray continuation byte, overlong form, surrogate,
// value above U+10FFFF, truncated sequence) yields U+FFFD and consumes one byte.
char32_t decodeNext(std::string_view text, std::size_t& index) {
    // Callers must keep `index` below text.size(); the lambda itself does no bounds check.
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(index);
    if (lead < 0x80) {
        ++index;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++index;
        return replacementCharacter;
    }
    // A sequence cut short by the end of the text counts as malformed. For example, a lone E2 at
    // the end needs 3 bytes but only 1 remains.
    if (text.size() - index < length) {
        ++index;
        return replacementCharacter;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(index + i);
        if ((next & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded fresh
            // on the next call.
            ++index;
            return replacementCharacter;
        }
        value = (value << 6) | (next & 0x3F);
    }
    bool isSurrogate = value >= 0xD800 && value <= 0xDFFF;
    // `minimum` catches overlong forms that the lead-byte masks let through. For example, C0 80
    // decodes to 0, which is below 0x80, so it becomes U+FFFD.
    if (value < minimum || value > 0x10FFFF || isSurrogate) {
        ++index;
        return replacementCharacter;
    }
    index += length;
    return value;
}

// Assumes value is at most 0x10FFFF, which is all that decodeNext returns.
void appendUTF8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

}  // namespace

std::u16string utf16(std::string_view utf8) {
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t value = decodeNext(utf8, i);
        if (value < 0x10000) {
            units.push_back(static_cast<char16_t>(value));
            continue;
        }
        // Splits into a surrogate pair. U+1F600 gives 0xF600, then high 0xD800+0x3D = 0xD83D and
        // low 0xDC00+0x200 = 0xDE00.
        value -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    }
    return units;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        // Counts exactly the units utf16 would produce, with U+FFFD counting as one.
        length += decodeNext(utf8, i) < 0x10000 ? 1 : 2;
    }
    return length;
}

std::string lowercased(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            // The ASCII fast path keeps long plain texts cheap.
            out.push_back(lead >= 'A' && lead <= 'Z' ? static_cast<char>(lead + ('a' - 'A'))
                                                     : static_cast<char>(lead));
            ++i;
            continue;
        }
        char32_t value = decodeNext(utf8, i);
        if (value == 0x212A) {
            value = U'k';
        } else if (value == 0x0130) {
            value = U'i';
        }
        // A malformed byte becomes the three bytes of U+FFFD, so the output can be longer than the
        // input.
        appendUTF8(out, value);
    }
    return out;
}

}  // namespace mirl::unicode
