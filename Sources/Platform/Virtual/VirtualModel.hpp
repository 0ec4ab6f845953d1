#pragma once

// Small rules of the virtual apps shared by input, drawing and accessibility.

#include <optional>
#include <string>

#include "VirtualDesktop.hpp"

namespace mirl::platform::virtualdesktop {

// Password fields: the role, or a subrole that says so.
inline bool isSecure(const Element& element) {
    if (element.scene.role == "AXSecureTextField") {
        return true;
    }
    if (!element.scene.subrole) {
        return false;
    }
    std::string lower = *element.scene.subrole;
    for (char& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return *element.scene.subrole == "AXSecureTextField" ||
           lower.find("password") != std::string::npos;
}

inline bool takesText(const Element& element) {
    const std::string& role = element.scene.role;
    return role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox" ||
           role == "AXSecureTextField" || role == "AXSearchField";
}

// Number of characters (code points) of UTF-8 text.
inline std::size_t codePoints(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// What a secure field shows and reports: one bullet per character.
inline std::string maskedText(const Element& element) {
    std::string masked;
    const std::string* text = element.value.string();
    std::size_t count = text ? codePoints(*text) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        masked += "\xE2\x80\xA2";
    }
    return masked;
}

// UTF-16 text (from key events) as UTF-8; lone surrogates become U+FFFD.
std::string utf8FromUTF16(const std::u16string& text);

// The title with the press counter filled in.
inline std::optional<std::string> displayTitle(const Element& element) {
    if (!element.scene.title) {
        return std::nullopt;
    }
    std::string title = *element.scene.title;
    std::size_t at = title.find("{count}");
    if (at != std::string::npos) {
        title.replace(at, 7, std::to_string(element.count));
    }
    return title;
}

}  // namespace mirl::platform::virtualdesktop
