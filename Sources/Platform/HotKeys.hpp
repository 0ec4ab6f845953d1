#pragma once

// Global hot keys: an application event handler for the hot-key-pressed
// event, and registered key combinations that raise it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirl::platform {

using OSStatus = std::int32_t;

inline constexpr OSStatus noErr = 0;
// The handler did not handle the event.
inline constexpr OSStatus eventNotHandledErr = -9874;

// Event class and kind of a hot-key press.
inline constexpr std::uint32_t eventClassKeyboard = 0x6B657962;  // 'keyb'
inline constexpr std::uint32_t eventHotKeyPressed = 5;

// Modifier bits of a hot key (not the same bits as event flags).
namespace HotKeyModifiers {
inline constexpr std::uint32_t command = 0x100;
inline constexpr std::uint32_t shift = 0x200;
inline constexpr std::uint32_t option = 0x800;
inline constexpr std::uint32_t control = 0x1000;
}  // namespace HotKeyModifiers

// Identifies one registered hot key: a four-character signature and a number.
struct HotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const HotKeyID&) const = default;
};

// The event a handler receives.
struct HotKeyEvent {
    std::uint32_t eventClass = eventClassKeyboard;
    std::uint32_t eventKind = eventHotKeyPressed;
    // The pressed hot key's identifier; nothing when it cannot be read from the event.
    std::optional<HotKeyID> hotKeyID;
};

// Removes the handler or unregisters the hot key when destroyed.
class HotKeyRegistration {
  public:
    virtual ~HotKeyRegistration() = default;
};

// Threading: main thread; handlers run on the main run loop.
class HotKeys {
  public:
    virtual ~HotKeys() = default;

    // Installs a handler on the application's event target for one event
    // class and kind. Nothing when installation fails.
    virtual std::unique_ptr<HotKeyRegistration> installApplicationEventHandler(
        std::uint32_t eventClass, std::uint32_t eventKind,
        std::function<OSStatus(const HotKeyEvent&)> handler) = 0;
    // Registers a key code (the platform's virtual key code) with hot-key
    // modifiers. Nothing when registration fails (taken, or a fault).
    virtual std::unique_ptr<HotKeyRegistration> registerHotKey(std::uint32_t keyCode,
                                                               std::uint32_t modifiers,
                                                               HotKeyID id) = 0;

    // How this desktop writes a shortcut of these hot-key modifiers and `key`
    // for the owner to read: by default the Mac's symbols in their order
    // (Control, Option, Shift, Command), as in "\u2303\u2325\u2318.".
    virtual std::string shortcutLabel(std::uint32_t modifiers, std::string_view key) const {
        std::string label;
        if (modifiers & HotKeyModifiers::control) {
            label += "\u2303";
        }
        if (modifiers & HotKeyModifiers::option) {
            label += "\u2325";
        }
        if (modifiers & HotKeyModifiers::shift) {
            label += "\u21E7";
        }
        if (modifiers & HotKeyModifiers::command) {
            label += "\u2318";
        }
        return label.append(key);
    }
};

}  // namespace mirl::platform
