// The control operations: tests and the demo act as the owner (physical
// input, lock, user switch) and as the world (displays, apps, permissions,
// faults) and read back what the owner sees. One JSON object in, one out.

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "PNGEncoder.hpp"
#include "VirtualDesktop.hpp"
#include "VirtualModel.hpp"
#include "VirtualPanel.hpp"

namespace mirl::platform::virtualdesktop {

namespace {

// Error type for a bad request. The helpers below and each op throw it, and handleControl catches
// it and answers {"ok": false, "error": <message>}. Keeping it apart from JSONError lets
// handleControlLine report unparsable lines with a "bad JSON: " prefix instead.
class ControlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Returns a reference into the request itself, so it stays valid only while the request does. A
// missing key throws with the key's name, and number and text rely on this for their "missing"
// message.
const JSONValue& field(const JSONValue& request, const char* key) {
    const JSONValue* value = request.find(key);
    if (!value) {
        throw ControlError(std::string("missing \"") + key + "\"");
    }
    return *value;
}

// An absent key fails with the "missing" message from field. A key that is present but not
// numeric, such as a string, null or bool, fails here.
double number(const JSONValue& request, const char* key) {
    auto value = field(request, key).number();
    if (!value) {
        throw ControlError(std::string("\"") + key + "\" must be a number");
    }
    return *value;
}

// The fallback applies only when the key is absent. A key that is present but not a number still
// throws, so {"steps": "5"} is an error rather than the default.
double numberOr(const JSONValue& request, const char* key, double fallback) {
    return request.find(key) ? number(request, key) : fallback;
}

// Uses the same two-step check as number: absent keys fail in field, and non-string values fail
// here. The string is returned as a copy.
std::string text(const JSONValue& request, const char* key) {
    const std::string* value = field(request, key).string();
    if (!value) {
        throw ControlError(std::string("\"") + key + "\" must be a string");
    }
    return *value;
}

// An absent key gives the fallback. Any present value that is not a JSON boolean, including null
// or 1, is rejected rather than coerced.
bool flag(const JSONValue& request, const char* key, bool fallback) {
    const JSONValue* value = request.find(key);
    if (!value) {
        return fallback;
    }
    if (!value->isBool()) {
        throw ControlError(std::string("\"") + key + "\" must be true or false");
    }
    return value->boolPayload();
}

// Accepts only whole numbers from 1 to 4294967295, the full unsigned 32-bit range, so the cast
// below cannot overflow; 0, -3 and 2.5 are all rejected. A NaN fails the floor check, since NaN
// never equals itself.
std::uint32_t windowId(const JSONValue& request) {
    double value = number(request, "windowId");
    if (value < 1 || value > 4294967295.0 || std::floor(value) != value) {
        throw ControlError("\"windowId\" must be a window number");
    }
    return static_cast<std::uint32_t>(value);
}

// Shared by stateJSON for windows, panels and displays. The display loop copies the object out and
// adds "id" and "scale".
JSONValue boundsJSON(const Rect& rect) {
    return JSONValue::Object{
        {"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
// +1. For 5 bytes the buffer is 4*((5+2)/3)+1 = 9, the call returns 8, and the resize drops the
// NUL. Empty input yields an empty string, and a negative return is clamped to 0, which also
// leaves the result empty.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

// Only the name is set and the other fields keep their defaults. The occlude op fills in the
// window number and visibility afterwards.
NotificationInfo noticeOf(Notification name) {
    NotificationInfo info;
    info.name = name;
    return info;
}

// Decodes UTF-8 into UTF-16 for key events typed from text. The sequence length comes from the
// lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0 three, otherwise four. Example:
// "é" is C3 A9, so the length is 2, the code starts at 0xC3 & 0x1F = 0x03 and becomes (0x03 << 6)
// | (0xA9 & 0x3F) = 0xE9.
std::u16string utf16FromUTF8(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code = length == 1   ? lead
                             : length == 2 ? lead & 0x1F
                             : length == 3 ? lead & 0x0F
                                           : lead & 0x07;
        // Each continuation byte adds its low 6 bits. The bound on i + k stops the loop at the end
        // of the string, while i still advances by the full length, so the outer loop ends.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        // Code points above the Basic Multilingual Plane become a surrogate pair. For U+1F600,
        // 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit
        // is 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

}  // namespace

// Flattens an Event into numbers and one string for the "events" answer. Enum and integer fields
// go through double because that is the JSON number type, and the button enum is first cast to its
// 32-bit value. The keys field41 and field42 carry sourcePID and sourceUserData.
JSONValue VirtualDesktop::eventJSON(const Event& event) const {
    return JSONValue::Object{
        {"type", static_cast<double>(event.type)},
        {"x", event.location.x},
        {"y", event.location.y},
        {"keyCode", static_cast<double>(event.keyCode)},
        {"flags", static_cast<double>(event.flags)},
        {"button", static_cast<double>(static_cast<std::uint32_t>(event.button))},
        {"field41", static_cast<double>(event.sourcePID)},
        {"field42", static_cast<double>(event.sourceUserData)},
        {"unicode", utf8FromUTF16(event.unicode)},
        {"wheel1", static_cast<double>(event.wheel1)},
        {"wheel2", static_cast<double>(event.wheel2)},
    };
}

// Builds the answer to the "state" op, and handleControl calls it with mutex_ held. Apps that are
// not running report pid 0, and "frontmost" needs both running and a pid equal to frontmost_.
// "elements" is one flat map over every app window keyed by testId, so when two windows share a
// testId, the one later in windows_ (further back) overwrites the earlier.
JSONValue VirtualDesktop::stateJSON() {
    JSONValue::Array displays;
    for (const auto& display : displays_) {
        // boundsJSON returns a JSONValue; its object is copied out so the display id and scale can
        // be added before it goes into the array.
        auto bounds = *boundsJSON(display.frame).object();
        bounds["id"] = static_cast<double>(display.id);
        bounds["scale"] = display.scale;
        displays.push_back(bounds);
    }
    JSONValue::Array apps;
    for (const auto& app : apps_) {
        apps.push_back(JSONValue::Object{
            {"bundleId", app.scene.bundleId},
            {"name", app.scene.name},
            {"pid", app.running ? static_cast<double>(app.pid) : 0.0},
            {"running", app.running},
            {"frontmost", app.running && app.pid == frontmost_},
            {"installed", app.scene.path.has_value()},
        });
    }
    JSONValue::Array windows;
    JSONValue::Object elements;
    for (const auto& window : windows_) {
        windows.push_back(JSONValue::Object{
            {"windowId", static_cast<double>(window->number)},
            {"pid", static_cast<double>(window->pid)},
            {"bundleId", window->bundleId},
            {"title", window->title},
            {"bounds", boundsJSON(window->frame)},
            {"layer", window->layer},
            {"alpha", window->alpha},
            {"onScreen", window->onScreen},
        });
        // Elements without a testId cannot be addressed by tests and are left out.
        for (const auto& item : window->elements) {
            if (item.scene.testId.empty()) {
                continue;
            }
            // Secure elements never expose their value here; maskedText stands in for it.
            // Otherwise a non-null value wins, and an element with no value reports its display
            // title or an empty string.
            if (isSecure(item)) {
                elements[item.scene.testId] = maskedText(item);
            } else if (!item.value.isNull()) {
                elements[item.scene.testId] = item.value;
            } else {
                elements[item.scene.testId] = displayTitle(item).value_or("");
            }
        }
    }
    JSONValue focused = nullptr;
    // Only the key window's focus is reported. focused is an index into that window's flat element
    // list, and a negative value means nothing has focus. The answer stays null when there is no
    // key window.
    if (Window* window = keyWindow(); window && window->focused >= 0) {
        const Element& item = window->elements[static_cast<std::size_t>(window->focused)];
        focused = JSONValue::Object{{"pid", static_cast<double>(window->pid)},
                                    {"windowId", static_cast<double>(window->number)},
                                    {"id", item.scene.testId},
                                    {"role", item.scene.role}};
    }
    JSONValue::Array panels;
    for (VirtualPanel* panel : panels_) {
        JSONValue::Array animations;
        // Each recorded panel animation is reported by property and duration. Any property other
        // than alpha is reported as "frame".
        for (const auto& record : panel->animationLog()) {
            animations.push_back(JSONValue::Object{
                {"property",
                 record.property == PanelAnimation::Property::alpha ? "alpha" : "frame"},
                {"duration", record.timing.duration}});
        }
        panels.push_back(JSONValue::Object{
            {"windowId", static_cast<double>(panel->windowNumber())},
            {"level", panel->settings().level},
            {"frame", boundsJSON(panel->frame())},
            {"alpha", panel->alphaValue()},
            {"visible", panel->isVisible()},
            {"occluded", panel->occluded()},
            {"ignoresMouse", panel->settings().ignoresMouseEvents},
            {"sharingNone", panel->settings().sharingType == SharingType::none},
            {"animations", animations},
            {"layerAnimations",
             [&] {
                 // The content layer's animation keys are gathered by an immediately invoked
                 // lambda so the list can sit inline in the panel object.
                 JSONValue::Array keys;
                 for (const auto& key : panel->contentLayer()->animationKeys()) {
                     keys.push_back(key);
                 }
                 return keys;
             }()},
        });
    }
    // prompts_ maps each prompt name to a count and is copied key by key into a JSON object.
    JSONValue::Object prompts;
    for (const auto& [name, count] : prompts_) {
        prompts[name] = count;
    }
    // "taps" counts every tap and "tapsEnabled" only those enabled at this moment. A tap turned
    // off by disableTap counts in the first but not the second.
    int tapsEnabled = 0;
    for (VirtualTap* tap : taps_) {
        tapsEnabled += tap->isEnabled() ? 1 : 0;
    }
    return JSONValue::Object{
        {"ok", true},
        {"displays", displays},
        {"apps", apps},
        {"windows", windows},
        {"elements", elements},
        {"focused", focused},
        {"panels", panels},
        {"locked", locked_},
        {"onConsole", onConsole_},
        {"reduceMotion", reduceMotion_},
        {"permissions", JSONValue::Object{{"accessibility", permissions_.accessibility},
                                          {"screenRecording", permissions_.screenRecording},
                                          {"inputMonitoring", permissions_.inputMonitoring}}},
        {"prompts", prompts},
        {"taps", static_cast<double>(taps_.size())},
        {"tapsEnabled", tapsEnabled},
        {"hotKeys", static_cast<double>(hotKeys_.size())},
        {"hotKeyPresses", hotKeyLog_},
        {"pointer", JSONValue::Object{{"x", pointer_.x}, {"y", pointer_.y}}},
        {"defaults", defaults_},
    };
}

// Entry point for one line of the control protocol: parse, dispatch, encode. Parse failures become
// {"ok": false} with a "bad JSON: " message, while request errors are already turned into answers
// inside handleControl. If encoding the answer fails, a fixed error line is returned instead.
// Exceptions of other types propagate to the caller.
std::string VirtualDesktop::handleControlLine(const std::string& line) {
    JSONValue answer;
    try {
        JSONValue request = JSONValue::parse(line);
        answer = handleControl(request);
    } catch (const JSONError& error) {
        answer =
            JSONValue::Object{{"ok", false}, {"error", std::string("bad JSON: ") + error.what()}};
    }
    try {
        return answer.encode();
    } catch (const JSONError&) {
        return R"({"error":"answer could not be encoded","ok":false})";
    }
}

// Dispatches on the string "op". The ops up to hotKeyEvent manage mutex_ themselves: state and
// events hold it, key holds it only to read the pointer, and mouse and scroll call physicalEvent
// without it. Every op after that runs under one lock held to the end of the op. Any ControlError,
// from a helper or an op, becomes {"ok": false, "error": message}.
JSONValue VirtualDesktop::handleControl(const JSONValue& request) {
    try {
        if (!request.object()) {
            throw ControlError("expected a JSON object");
        }
        std::string op = text(request, "op");
        // Builds a success answer from the op's extra fields with "ok" set to true, so done()
        // alone yields {"ok": true}.
        auto done = [](JSONValue::Object extra = {}) {
            extra["ok"] = true;
            return JSONValue(extra);
        };

        if (op == "state") {
            std::lock_guard lock(mutex_);
            return stateJSON();
        }
        // Drains the events recorded so far. The list is moved out and the member cleared, so each
        // event is returned once, and a second call with nothing new gets an empty list.
        if (op == "events") {
            std::lock_guard lock(mutex_);
            JSONValue::Array events = std::move(helperEvents_);
            helperEvents_.clear();
            return done({{"events", events}});
        }
        // Synthesizes physical mouse input. "button" defaults to left, and only left or right are
        // accepted; the down, up and drag event types follow the chosen button.
        if (op == "mouse") {
            std::string action = text(request, "action");
            Point point{number(request, "x"), number(request, "y")};
            std::string button = request.find("button") ? text(request, "button") : "left";
            if (button != "left" && button != "right") {
                throw ControlError("\"button\" must be \"left\" or \"right\"");
            }
            bool right = button == "right";
            auto make = [&](std::uint32_t type, Point at) {
                Event event;
                event.type = type;
                event.location = at;
                event.button = right ? MouseButton::right : MouseButton::left;
                return event;
            };
            std::uint32_t downType = right ? EventType::rightMouseDown : EventType::leftMouseDown;
            std::uint32_t upType = right ? EventType::rightMouseUp : EventType::leftMouseUp;
            std::uint32_t dragType =
                right ? EventType::rightMouseDragged : EventType::leftMouseDragged;
            // A move reports a left drag while leftDown_ is set and a plain move otherwise. A held
            // right button never turns moves into drags, because down sets leftDown_ only for the
            // left button and any up clears it.
            if (action == "move") {
                physicalEvent(
                    make(leftDown_ ? EventType::leftMouseDragged : EventType::mouseMoved, point));
            } else if (action == "down") {
                leftDown_ = !right;
                physicalEvent(make(downType, point));
            } else if (action == "up") {
                leftDown_ = false;
                physicalEvent(make(upType, point));
            } else if (action == "click") {
                physicalEvent(make(downType, point));
                physicalEvent(make(upType, point));
            } else if (action == "drag") {
                Point to{number(request, "toX"), number(request, "toY")};
                int steps = static_cast<int>(numberOr(request, "steps", 10));
                if (steps < 1 || steps > 1000) {
                    throw ControlError("\"steps\" must be from 1 to 1000");
                }
                physicalEvent(make(downType, point));
                for (int k = 1; k <= steps; ++k) {
                    double t = static_cast<double>(k) / steps;
                    physicalEvent(make(dragType, Point{point.x + (to.x - point.x) * t,
                                                       point.y + (to.y - point.y) * t}));
                }
                physicalEvent(make(upType, to));
            } else {
                throw ControlError("\"action\" must be move, down, up, click or drag");
            }
            return done();
        }
        // Synthesizes a key press at the current pointer position, read under the lock. With
        // "text", each character becomes a keyDown/keyUp pair carrying its UTF-16 text, and
        // keyCode is ignored. Without it, "keyCode" must be a whole number from 0 to 127 and gives
        // one pair. "flags" defaults to 0 and is set on every event.
        if (op == "key") {
            std::uint64_t flags = static_cast<std::uint64_t>(numberOr(request, "flags", 0));
            Point at;
            {
                std::lock_guard lock(mutex_);
                at = pointer_;
            }
            if (request.find("text")) {
                std::u16string units = utf16FromUTF8(text(request, "text"));
                for (std::size_t i = 0; i < units.size();) {
                    // A high surrogate takes two units, so a character outside the Basic
                    // Multilingual Plane travels in one event. utf16FromUTF8 always emits such
                    // units as complete pairs.
                    std::size_t take = (units[i] >= 0xD800 && units[i] <= 0xDBFF) ? 2 : 1;
                    for (bool down : {true, false}) {
                        Event event;
                        event.type = down ? EventType::keyDown : EventType::keyUp;
                        event.location = at;
                        event.flags = flags;
                        event.unicode = units.substr(i, take);
                        physicalEvent(event);
                    }
                    i += take;
                }
                return done();
            }
            double code = number(request, "keyCode");
            if (code < 0 || code > 127 || std::floor(code) != code) {
                throw ControlError("\"keyCode\" must be a whole number from 0 to 127");
            }
            for (bool down : {true, false}) {
                Event event;
                event.type = down ? EventType::keyDown : EventType::keyUp;
                event.keyCode = static_cast<std::uint16_t>(code);
                event.flags = flags;
                event.location = at;
                physicalEvent(event);
            }
            return done();
        }
        // Sends one scroll-wheel event: deltaY goes to wheel1 and deltaX to wheel2. Both default
        // to 0 and are truncated toward zero, so 2.7 becomes 2. The 1e6 bound keeps the values
        // well inside the 32-bit range before the cast.
        if (op == "scroll") {
            Event event;
            event.type = EventType::scrollWheel;
            event.location = Point{number(request, "x"), number(request, "y")};
            double deltaY = numberOr(request, "deltaY", 0), deltaX = numberOr(request, "deltaX", 0);
            if (std::abs(deltaY) > 1e6 || std::abs(deltaX) > 1e6) {
                throw ControlError("scroll deltas must be at most 1000000");
            }
            event.wheel1 = static_cast<std::int32_t>(deltaY);
            event.wheel2 = static_cast<std::int32_t>(deltaX);
            physicalEvent(event);
            return done();
        }
        if (op == "hotKeyEvent") {
            // A raw hot-key event, as the system would send it; without
            // "signature" the event carries no readable identifier.
            HotKeyEvent pressed;
            // When "signature" is given, "id" defaults to 0.
            if (request.find("signature")) {
                pressed.hotKeyID =
                    HotKeyID{static_cast<std::uint32_t>(number(request, "signature")),
                             static_cast<std::uint32_t>(numberOr(request, "id", 0))};
            }
            // Delivery happens later on the main loop, after this op has already answered ok.
            // Handlers are copied first so a handler may change handlers_. The first keyboard
            // hot-key handler that returns anything but eventNotHandledErr ends the chain.
            postToMain([this, pressed] {
                auto handlers = handlers_;
                for (const auto& entry : handlers) {
                    if (entry.eventClass == eventClassKeyboard &&
                        entry.eventKind == eventHotKeyPressed &&
                        entry.handler(pressed) != eventNotHandledErr) {
                        return;
                    }
                }
            });
            return done();
        }

        // Every remaining op runs with mutex_ held until it returns. notify only posts work to the
        // main loop, so observers are never called from inside the op.
        std::lock_guard lock(mutex_);
        // Sets the locked flag and posts the matching lock or unlock notification. Repeating the
        // same op posts the notification again even though the state does not change.
        if (op == "lock" || op == "unlock") {
            locked_ = op == "lock";
            notify(
                noticeOf(locked_ ? Notification::screenIsLocked : Notification::screenIsUnlocked));
            return done();
        }
        // Without "back", another user takes the console, so onConsole_ becomes false and the
        // session resigns. "back": true makes this session active again.
        if (op == "switchUser") {
            bool back = flag(request, "back", false);
            onConsole_ = back;
            notify(noticeOf(back ? Notification::sessionDidBecomeActive
                                 : Notification::sessionDidResignActive));
            return done();
        }
        // Sets one of the three permissions. "granted" defaults to true, and any other name fails
        // before anything changes.
        if (op == "permission") {
            std::string name = text(request, "name");
            bool granted = flag(request, "granted", true);
            if (name == "accessibility") {
                permissions_.accessibility = granted;
            } else if (name == "screenRecording") {
                permissions_.screenRecording = granted;
            } else if (name == "inputMonitoring") {
                permissions_.inputMonitoring = granted;
            } else {
                throw ControlError("unknown permission \"" + name + "\"");
            }
            return done();
        }
        // Simulates the system turning taps off; "reason" defaults to timeout. Taps that are
        // already disabled are skipped, so they get no second notice.
        if (op == "disableTap") {
            std::string reason = request.find("reason") ? text(request, "reason") : "timeout";
            if (reason != "timeout" && reason != "userInput") {
                throw ControlError("\"reason\" must be \"timeout\" or \"userInput\"");
            }
            Event notice;
            notice.type = reason == "timeout" ? EventType::tapDisabledByTimeout
                                              : EventType::tapDisabledByUserInput;
            for (VirtualTap* tap : taps_) {
                if (!tap->isEnabled()) {
                    continue;
                }
                tap->disableBySystem();
                // Only taps in a run loop receive the notice event. The callback is held weakly,
                // so if the tap's callback is released or emptied before the posted job runs,
                // nothing is delivered.
                if (!tap->inRunLoop()) {
                    continue;
                }
                std::weak_ptr<std::function<void(const Event&)>> callback = tap->callback();
                postToMain([callback, notice] {
                    if (auto live = callback.lock(); live && *live) {
                        (*live)(notice);
                    }
                });
            }
            return done();
        }
        // Adds a display from "frame", given as [x, y, width, height] of numbers. Width must be
        // above 0 and height above 24; the comparisons are negated so NaN fails too. The display
        // is appended, so the main display at the front does not change.
        if (op == "addDisplay") {
            SceneDisplay display;
            const JSONValue& frame = field(request, "frame");
            const auto* parts = frame.array();
            if (!parts || parts->size() != 4) {
                throw ControlError("\"frame\" must be [x, y, width, height]");
            }
            double values[4];
            for (int i = 0; i < 4; ++i) {
                auto value = (*parts)[static_cast<std::size_t>(i)].number();
                if (!value) {
                    throw ControlError("\"frame\" must be [x, y, width, height]");
                }
                values[i] = *value;
            }
            if (!(values[2] > 0) || !(values[3] > 24)) {
                throw ControlError("a display needs a positive size");
            }
            display.frame = Rect{values[0], values[1], values[2], values[3]};
            // The default id is one past the largest existing id, and at least 1: with ids 1 and 3
            // present, a new display gets 4. An explicit id that is already in use is rejected.
            std::uint32_t id = 1;
            for (const auto& existing : displays_) {
                id = std::max(id, existing.id + 1);
            }
            display.id = static_cast<std::uint32_t>(numberOr(request, "id", id));
            for (const auto& existing : displays_) {
                if (existing.id == display.id) {
                    throw ControlError("a display with that id exists");
                }
            }
            // The scale defaults to 2 and must lie from 1 to 4; NaN fails the negated check.
            display.scale = numberOr(request, "scale", 2);
            if (!(display.scale >= 1 && display.scale <= 4)) {
                throw ControlError("\"scale\" must lie from 1 to 4");
            }
            displays_.push_back(display);
            notify(noticeOf(Notification::screenParametersChanged));
            return done({{"id", static_cast<double>(display.id)}});
        }
        if (op == "removeDisplay") {
            // The id is truncated to an unsigned integer before the search.
            auto id = static_cast<std::uint32_t>(number(request, "id"));
            auto found = std::find_if(displays_.begin(), displays_.end(),
                                      [&](const auto& display) { return display.id == id; });
            if (found == displays_.end()) {
                throw ControlError("no display has that id");
            }
            // The first display is the main one. The pointer start, mainScreenHeight and screen
            // flipping all read displays_.front(), so it must stay.
            if (found == displays_.begin()) {
                throw ControlError("the main display cannot be removed");
            }
            displays_.erase(found);
            notify(noticeOf(Notification::screenParametersChanged));
            return done();
        }
        if (op == "moveWindow" || op == "resizeWindow" || op == "closeWindow" ||
            op == "raiseWindow") {
            // These four ops act only on app windows in windows_; helper panels are not found by
            // windowByNumber.
            Window* window = windowByNumber(windowId(request));
            if (!window) {
                throw ControlError("no app window has that number");
            }
            // Moving changes only the origin. Resizing also sets dirty, and its negated
            // comparisons reject NaN sizes.
            if (op == "moveWindow") {
                window->frame.x = number(request, "x");
                window->frame.y = number(request, "y");
            } else if (op == "resizeWindow") {
                double width = number(request, "width"), height = number(request, "height");
                if (!(width >= 1) || !(height >= 1) || width > 16384 || height > 16384) {
                    throw ControlError("a window size must lie from 1 to 16384");
                }
                window->frame.width = width;
                window->frame.height = height;
                window->dirty = true;
            } else if (op == "closeWindow") {
                // The number is copied because erasing destroys the window that window points at.
                // The pressed element and dragged slider are cleared on every close, whichever
                // window they belonged to. The frontmost app stays the same even if it has no
                // windows left.
                std::uint32_t number = window->number;
                windows_.erase(
                    std::remove_if(windows_.begin(), windows_.end(),
                                   [&](const auto& item) { return item->number == number; }),
                    windows_.end());
                pressedElement_.reset();
                draggedSlider_.reset();
            } else {
                // Raising first activates the owning app if it is not frontmost, which brings all
                // its windows forward. It then moves this window to the front of its layer.
                if (window->pid != frontmost_) {
                    makeFrontmost(window->pid);
                }
                raise(*window);
            }
            return done();
        }
        // Runs the app lifecycle by bundle identifier. launchApp needs an install path and also
        // makes the app frontmost. quitApp on an app that is not running does nothing. activateApp
        // requires a running app. The answer's pid is 0 once the app is no longer running.
        if (op == "launchApp" || op == "quitApp" || op == "activateApp") {
            App* app = appByBundle(text(request, "bundleId"));
            if (!app) {
                throw ControlError("no app has that bundle identifier");
            }
            if (op == "launchApp") {
                if (!app->scene.path) {
                    throw ControlError("the app is not installed");
                }
                launch(*app);
                makeFrontmost(app->pid);
            } else if (op == "quitApp") {
                quit(*app);
            } else {
                if (!app->running) {
                    throw ControlError("the app is not running");
                }
                makeFrontmost(app->pid);
            }
            return done({{"pid", app->running ? static_cast<double>(app->pid) : 0.0}});
        }
        if (op == "reduceMotion") {
            // "on" defaults to true, and the accessibility display options notification is posted
            // whether or not the value changed.
            reduceMotion_ = flag(request, "on", true);
            notify(noticeOf(Notification::accessibilityDisplayOptionsChanged));
            return done();
        }
        if (op == "occlude") {
            std::uint32_t number = windowId(request);
            bool occluded = flag(request, "occluded", true);
            // Occlusion is simulated only for the helper's own panels. The notification reports
            // visible only when the panel is not occluded and is itself visible.
            auto panel = std::find_if(panels_.begin(), panels_.end(), [&](VirtualPanel* item) {
                return item->windowNumber() == number;
            });
            if (panel == panels_.end()) {
                if (!windowByNumber(number)) {
                    throw ControlError("no window has that number");
                }
                // Other apps' windows get their notifications in their own processes.
                return done();
            }
            (*panel)->setOccluded(occluded);
            NotificationInfo info = noticeOf(Notification::windowOcclusionChanged);
            info.window = number;
            info.occlusionVisible = !occluded && (*panel)->isVisible();
            notify(info);
            return done();
        }
        // Sets a named fault through applyFault, and an absent "value" is passed as JSON null.
        // Scene errors from unknown names or bad values are rethrown as ControlError so they
        // become an ok:false answer.
        if (op == "fault") {
            std::string name = text(request, "name");
            const JSONValue* value = request.find("value");
            try {
                applyFault(faults_, name, value ? *value : JSONValue(), "fault " + name);
                if (name == "eventCreation") {
                    // Counted from now: "fails after N" means N more events.
                    eventsCreated_ = 0;
                }
            } catch (const SceneError& error) {
                throw ControlError(error.what());
            }
            return done();
        }
        // Renders a display to PNG. "display" is an index into displays_, not a display id: a
        // whole number from 0 to the count minus one. "scale" defaults to 1 and must be above 0
        // and at most 4. The answer carries the PNG as base64 with the image's own width and
        // height.
        if (op == "snapshot") {
            double index = number(request, "display");
            double scale = numberOr(request, "scale", 1);
            if (index < 0 || std::floor(index) != index ||
                index >= static_cast<double>(displays_.size())) {
                throw ControlError("no display has that index");
            }
            if (!(scale > 0) || scale > 4) {
                throw ControlError("\"scale\" must lie above 0 and at most 4");
            }
            ImageRef image = snapshot(static_cast<std::size_t>(index), scale);
            // A null image and a failed encoding both end in the same error.
            auto png = image ? PNGEncoder::encode(*image) : std::nullopt;
            if (!png) {
                throw ControlError("the snapshot could not be encoded");
            }
            return done(
                {{"png", base64(*png)}, {"width", image->width}, {"height", image->height}});
        }
        // Reached only when no branch matched the op name.
        throw ControlError("unknown op \"" + op + "\"");
    } catch (const ControlError& error) {
        return JSONValue::Object{{"ok", false}, {"error", std::string(error.what())}};
    }
}

}  // namespace mirl::platform::virtualdesktop
