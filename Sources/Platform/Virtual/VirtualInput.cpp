// Input on the virtual desktop: creating and posting events, the event taps,
// hot keys, and how apps and overlay panels react to what arrives.

#include <algorithm>
#include <cmath>

#include "VirtualDesktop.hpp"
#include "VirtualModel.hpp"
#include "VirtualPanel.hpp"

namespace mirl::platform::virtualdesktop {

namespace {

// Event source that only remembers the state it was made with; the create functions copy that
// state into each event's sourceState.
class VirtualEventSource final : public EventSource {
  public:
    explicit VirtualEventSource(EventSourceState state) : state_(state) {}
    EventSourceState state() const override { return state_; }

  private:
    EventSourceState state_;
};

// Handle returned by both hot-key registration and handler installation. Destroying it removes the
// entry with its id from both lists. The desktop is called only while the weak reference to its
// life_ token can still be locked.
class Registration final : public HotKeyRegistration {
  public:
    Registration(VirtualDesktop& desktop, std::weak_ptr<int> alive, std::uint64_t id)
        : desktop_(desktop), alive_(std::move(alive)), id_(id) {}
    ~Registration() override {
        if (alive_.lock()) {
            desktop_.registrationGone(id_);
        }
    }

  private:
    VirtualDesktop& desktop_;
    std::weak_ptr<int> alive_;
    std::uint64_t id_;
};

// Button, move and drag types only. A scroll event is not one, so it skips pointer tracking and
// panel routing and goes straight to applyToApps.
bool isMouseType(std::uint32_t type) {
    switch (type) {
        case EventType::leftMouseDown:
        case EventType::leftMouseUp:
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDown:
        case EventType::otherMouseUp:
        case EventType::otherMouseDragged:
            return true;
        default:
            return false;
    }
}

// Characters of the keys a physical keyboard types without a text payload
// (US layout, by the platform's virtual key codes).
char characterForKey(std::uint16_t keyCode, bool shift) {
    static constexpr struct {
        std::uint16_t code;
        char plain;
        char shifted;
    } kKeys[] = {
        {0, 'a', 'A'},   {1, 's', 'S'},  {2, 'd', 'D'},   {3, 'f', 'F'},  {4, 'h', 'H'},
        {5, 'g', 'G'},   {6, 'z', 'Z'},  {7, 'x', 'X'},   {8, 'c', 'C'},  {9, 'v', 'V'},
        {11, 'b', 'B'},  {12, 'q', 'Q'}, {13, 'w', 'W'},  {14, 'e', 'E'}, {15, 'r', 'R'},
        {16, 'y', 'Y'},  {17, 't', 'T'}, {31, 'o', 'O'},  {32, 'u', 'U'}, {34, 'i', 'I'},
        {35, 'p', 'P'},  {37, 'l', 'L'}, {38, 'j', 'J'},  {40, 'k', 'K'}, {45, 'n', 'N'},
        {46, 'm', 'M'},  {18, '1', '!'}, {19, '2', '@'},  {20, '3', '#'}, {21, '4', '$'},
        {23, '5', '%'},  {22, '6', '^'}, {26, '7', '&'},  {28, '8', '*'}, {25, '9', '('},
        {29, '0', ')'},  {24, '=', '+'}, {27, '-', '_'},  {30, ']', '}'}, {33, '[', '{'},
        {39, '\'', '"'}, {41, ';', ':'}, {42, '\\', '|'}, {43, ',', '<'}, {44, '/', '?'},
        {47, '.', '>'},  {50, '`', '~'}, {49, ' ', ' '},
    };
    // Linear search of the table. A key code that is not listed yields 0, which applyToApps treats
    // as typing nothing.
    for (const auto& key : kKeys) {
        if (key.code == keyCode) {
            return shift ? key.shifted : key.plain;
        }
    }
    return 0;
}

// Turns event flag bits into hot-key modifier bits, so a keyDown can be matched to a registration
// by plain equality. Flag bits other than these four are ignored.
std::uint32_t hotKeyModifiersOf(std::uint64_t flags) {
    std::uint32_t modifiers = 0;
    modifiers |= flags & EventFlags::command ? HotKeyModifiers::command : 0;
    modifiers |= flags & EventFlags::shift ? HotKeyModifiers::shift : 0;
    modifiers |= flags & EventFlags::alternate ? HotKeyModifiers::option : 0;
    modifiers |= flags & EventFlags::control ? HotKeyModifiers::control : 0;
    return modifiers;
}

// Pops bytes until a non-continuation byte has been removed. For example, "aé" (61 C3 A9) loses
// A9, which is a continuation byte, and then C3, which is a lead byte, leaving "a". An empty
// string is left as it is.
void removeLastCodePoint(std::string& text) {
    while (!text.empty()) {
        unsigned char last = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((last & 0xC0) != 0x80) {
            return;
        }
    }
}

}  // namespace

// Example: the pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which needs
// four bytes: F0 9F 98 80.
std::string utf8FromUTF16(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t unit = text[i];
        std::uint32_t code = unit;
        // A high surrogate followed by a low one is combined, and the extra ++i consumes both
        // units.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// MARK: Geometry of windows and elements

Rect VirtualDesktop::elementFrame(const Window& window, int index) const {
    // The element frame is relative to the window, so the window origin is added. Every enclosing
    // AXScrollArea then subtracts its numeric value (the scroll offset) from y, so an offset of 40
    // moves the content up 40. An element without a frame counts as a zero rect. The index and
    // every parent index must be valid, and each chain must end at a negative parent.
    const Element& item = window.elements[static_cast<std::size_t>(index)];
    Rect frame = item.scene.frame.value_or(Rect{});
    frame.x += window.frame.x;
    frame.y += window.frame.y;
    for (int up = item.parent; up >= 0; up = window.elements[static_cast<std::size_t>(up)].parent) {
        const Element& ancestor = window.elements[static_cast<std::size_t>(up)];
        if (ancestor.scene.role == "AXScrollArea") {
            frame.y -= ancestor.value.number().value_or(0);
        }
    }
    return frame;
}

// Only framed scroll-area ancestors clip. The element must overlap each one's own scrolled frame
// with a positive width and height, so an element scrolled fully out of an area is hidden even if
// the area itself lies inside another area.
bool VirtualDesktop::elementVisible(const Window& window, int index) const {
    Rect frame = elementFrame(window, index);
    const Element& item = window.elements[static_cast<std::size_t>(index)];
    for (int up = item.parent; up >= 0; up = window.elements[static_cast<std::size_t>(up)].parent) {
        const Element& ancestor = window.elements[static_cast<std::size_t>(up)];
        if (ancestor.scene.role != "AXScrollArea" || !ancestor.scene.frame) {
            continue;
        }
        auto overlap = elementFrame(window, up).intersection(frame);
        if (!overlap || overlap->height <= 0 || overlap->width <= 0) {
            return false;
        }
    }
    return true;
}

// Walks from the last element to the first, so a later element wins over an earlier one that
// overlaps it. Edges are half-open: a point at maxX or maxY is outside. Returns -1 when nothing is
// hit.
int VirtualDesktop::elementAt(const Window& window, Point point) const {
    for (int index = static_cast<int>(window.elements.size()) - 1; index >= 0; --index) {
        if (!window.elements[static_cast<std::size_t>(index)].scene.frame ||
            !elementVisible(window, index)) {
            continue;
        }
        Rect frame = elementFrame(window, index);
        if (point.x >= frame.minX() && point.x < frame.maxX() && point.y >= frame.minY() &&
            point.y < frame.maxY()) {
            return index;
        }
    }
    return -1;
}

// Returns the first window in windows_ order that is on screen, has alpha above zero and contains
// the point, with half-open edges.
Window* VirtualDesktop::windowAt(Point point) {
    for (const auto& window : windows_) {
        const Rect& frame = window->frame;
        if (window->onScreen && window->alpha > 0 && point.x >= frame.minX() &&
            point.x < frame.maxX() && point.y >= frame.minY() && point.y < frame.maxY()) {
            return window.get();
        }
    }
    return nullptr;
}

// Follows the panelsFrontToBack order; the first panel that accepts the point wins.
VirtualPanel* VirtualDesktop::panelAt(Point point) const {
    for (VirtualPanel* panel : panelsFrontToBack()) {
        if (panel->acceptsMouseAt(point)) {
            return panel;
        }
    }
    return nullptr;
}

// MARK: App behaviour

void VirtualDesktop::pressElement(Window& window, int index) {
    // The "count" action bumps the counter that displayTitle puts into the title. A check box
    // toggles between 1 and 0, and any non-zero value counts as checked.
    Element& item = window.elements[static_cast<std::size_t>(index)];
    if (item.scene.action == "count") {
        ++item.count;
    }
    if (item.scene.role == "AXCheckBox") {
        item.value = item.value.number().value_or(0) != 0 ? 0 : 1;
    }
    window.dirty = true;
}

// Requires window.focused to be a valid index. A value that is not a string is replaced as if it
// were empty.
void VirtualDesktop::typeText(Window& window, const std::string& text) {
    Element& item = window.elements[static_cast<std::size_t>(window.focused)];
    std::string current = item.value.string() ? *item.value.string() : "";
    item.value = current + text;
    window.dirty = true;
}

// Maps x across the element's frame to the slider's range. Example: min 0, max 10, width 200 and a
// point 50 right of the frame edge give a fraction of 0.25, a value of 2.5, and 3 after rounding
// half away from zero. A zero width gives the minimum.
void VirtualDesktop::setSliderFromPoint(Window& window, int index, Point point) {
    Element& item = window.elements[static_cast<std::size_t>(index)];
    Rect frame = elementFrame(window, index);
    double fraction = frame.width > 0 ? (point.x - frame.x) / frame.width : 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    double value = item.scene.minValue + fraction * (item.scene.maxValue - item.scene.minValue);
    item.value = std::round(value);
    window.dirty = true;
}

// Applies an event that no panel took to the virtual apps. Presses start on mouse down and
// complete on mouse up, sliders track drags, keys type into the focused field, and the wheel
// scrolls the innermost scroll area.
void VirtualDesktop::applyToApps(const Event& event) {
    Point point = event.location;
    switch (event.type) {
        case EventType::leftMouseDown:
        case EventType::rightMouseDown: {
            Window* window = windowAt(point);
            if (!window) {
                return;
            }
            // A click on a layer-0 window of another app makes that app frontmost. Windows on
            // other layers are raised without changing the frontmost app.
            if (window->layer == 0 && window->pid != frontmost_) {
                makeFrontmost(window->pid);
            }
            raise(*window);
            // A right click only activates and raises.
            if (event.type != EventType::leftMouseDown) {
                return;
            }
            int index = elementAt(*window, point);
            if (index < 0) {
                return;
            }
            Element& item = window->elements[static_cast<std::size_t>(index)];
            if (!item.scene.enabled) {
                return;
            }
            const std::string& role = item.scene.role;
            // Text roles take focus right away. Buttons, check boxes and radio buttons are only
            // remembered here and act on release. A slider jumps to the point now and follows
            // later drags.
            if (takesText(item)) {
                window->focused = index;
                window->dirty = true;
            } else if (role == "AXButton" || role == "AXCheckBox" || role == "AXRadioButton") {
                pressedElement_ = std::make_pair(window->number, index);
            } else if (role == "AXSlider") {
                setSliderFromPoint(*window, index, point);
                draggedSlider_ = std::make_pair(window->number, index);
            }
            return;
        }
        case EventType::leftMouseDragged:
            if (draggedSlider_) {
                if (Window* window = windowByNumber(draggedSlider_->first)) {
                    setSliderFromPoint(*window, draggedSlider_->second, point);
                }
            }
            return;
        case EventType::leftMouseUp: {
            // Clears the pending press even when it turns out not to count, so one release never
            // completes two presses.
            auto pressed = std::exchange(pressedElement_, std::nullopt);
            draggedSlider_.reset();
            if (!pressed) {
                return;
            }
            // The window may have closed since mouse down; windowByNumber then gives null and
            // nothing happens.
            Window* window = windowByNumber(pressed->first);
            // A button acts when the button is released over it, as on the Mac.
            if (window && windowAt(point) == window &&
                elementAt(*window, point) == pressed->second) {
                pressElement(*window, pressed->second);
            }
            return;
        }
        case EventType::keyDown: {
            Window* window = keyWindow();
            if (!window || window->focused < 0) {
                return;
            }
            Element& item = window->elements[static_cast<std::size_t>(window->focused)];
            // Keys held with command or control are shortcuts, not text, so they type nothing.
            if (!takesText(item) || (event.flags & (EventFlags::command | EventFlags::control))) {
                return;
            }
            // A unicode payload takes priority over the key code. It is cut to
            // maxUnicodeUnitsPerEvent units first; a cut that splits a surrogate pair leaves a
            // lone surrogate, which becomes U+FFFD.
            if (!event.unicode.empty()) {
                std::u16string units = event.unicode.substr(0, maxUnicodeUnitsPerEvent);
                typeText(*window, utf8FromUTF16(units));
                return;
            }
            // Key code 51 removes the last code point rather than the last byte, so a multi-byte
            // character disappears whole.
            if (event.keyCode == 51) {
                std::string text = item.value.string() ? *item.value.string() : "";
                removeLastCodePoint(text);
                item.value = text;
                window->dirty = true;
                return;
            }
            // Only keys in the table type anything. Shift picks the second column, and a result of
            // 0 means no character.
            if (char c = characterForKey(event.keyCode, (event.flags & EventFlags::shift) != 0)) {
                typeText(*window, std::string(1, c));
            }
            return;
        }
        case EventType::scrollWheel: {
            Window* window = windowAt(point);
            if (!window) {
                return;
            }
            // Climbs from the hit element through its parents to the nearest framed scroll area.
            // The return inside means only that innermost area scrolls.
            for (int index = elementAt(*window, point); index >= 0;
                 index = window->elements[static_cast<std::size_t>(index)].parent) {
                Element& area = window->elements[static_cast<std::size_t>(index)];
                if (area.scene.role != "AXScrollArea" || !area.scene.frame) {
                    continue;
                }
                double contentBottom = area.scene.frame->maxY();
                for (std::size_t k = 0; k < window->elements.size(); ++k) {
                    // Follows each element's parent chain to decide whether it descends from the
                    // area, at any depth.
                    int up = window->elements[k].parent;
                    while (up >= 0 && up != index) {
                        up = window->elements[static_cast<std::size_t>(up)].parent;
                    }
                    if (up == index && window->elements[k].scene.frame) {
                        contentBottom =
                            std::max(contentBottom, window->elements[k].scene.frame->maxY());
                    }
                }
                // The limit is how far the content reaches below the area. Example: area maxY 300
                // and a deepest descendant maxY 500 give a limit of 200. With offset 50 and wheel1
                // -30 the new offset is 80. Content that fits gives a limit of 0 and pins the
                // offset at 0.
                double limit = contentBottom - area.scene.frame->maxY();
                double offset = area.value.number().value_or(0) - event.wheel1;
                area.value = std::clamp(offset, 0.0, limit);
                window->dirty = true;
                return;
            }
            return;
        }
        default:
            return;
    }
}

// Only tracks hovering. When the panel under the pointer changes, the old panel gets exited before
// the new one gets entered. location is relative to the panel's global frame, and screenLocation
// flips y against the main screen height.
void VirtualDesktop::routeToPanels(const Event& event) {
    // Panels first: a click on the pill never reaches the app under it.
    double mainHeight = mainScreenHeight();
    auto eventFor = [&](VirtualPanel* panel, PanelMouseEvent::Kind kind) {
        PanelMouseEvent mouse;
        mouse.kind = kind;
        Rect area = panel->globalFrame();
        mouse.location = Point{event.location.x - area.x, event.location.y - area.y};
        mouse.screenLocation = Point{event.location.x, mainHeight - event.location.y};
        mouse.rightButton = event.type == EventType::rightMouseDown ||
                            event.type == EventType::rightMouseUp ||
                            event.type == EventType::rightMouseDragged;
        return mouse;
    };
    VirtualPanel* under = panelAt(event.location);
    if (under != hoverPanel_) {
        if (hoverPanel_) {
            hoverPanel_->deliverMouse(eventFor(hoverPanel_, PanelMouseEvent::Kind::exited));
        }
        if (under) {
            under->deliverMouse(eventFor(under, PanelMouseEvent::Kind::entered));
        }
        hoverPanel_ = under;
    }
}

// Needs an exact match of key code and modifiers; registerHotKey refuses duplicates, so at most
// one entry matches. Returning true stops deliver, so the key never reaches the apps.
bool VirtualDesktop::dispatchHotKey(const Event& event) {
    std::uint32_t modifiers = hotKeyModifiersOf(event.flags);
    for (const auto& hotKey : hotKeys_) {
        if (hotKey.keyCode != event.keyCode || hotKey.modifiers != modifiers) {
            continue;
        }
        HotKeyEvent pressed;
        pressed.hotKeyID = hotKey.hotKeyID;
        JSONValue::Object record;
        record["signature"] = static_cast<double>(hotKey.hotKeyID.signature);
        record["id"] = static_cast<double>(hotKey.hotKeyID.id);
        hotKeyLog_.push_back(std::move(record));
        // The queued call iterates over a copy of handlers_, so handlers added or removed during
        // the calls do not disturb the loop. Keyboard hot-key handlers run in install order until
        // one returns anything other than eventNotHandledErr.
        postToMain([this, pressed] {
            auto handlers = handlers_;
            for (const auto& entry : handlers) {
                if (entry.eventClass != eventClassKeyboard ||
                    entry.eventKind != eventHotKeyPressed) {
                    continue;
                }
                if (entry.handler(pressed) != eventNotHandledErr) {
                    return;
                }
            }
        });
        return true;
    }
    return false;
}

// Runs the steps in a fixed order under mutex_: stamp the source, drop untrusted posts, queue tap
// deliveries, try hot keys, stop for a locked session, route to panels, then apply to apps. Taps
// and panel handlers are queued through postToMain rather than called here.
void VirtualDesktop::deliver(Event event, bool physical) {
    std::lock_guard lock(mutex_);
    // Physical events carry source PID 0 and no user data. Posted ones carry helperPid_, so a tap
    // can tell the two apart.
    if (physical) {
        event.sourcePID = 0;
        event.sourceUserData = 0;
    } else {
        event.sourcePID = helperPid_;
    }
    // Without accessibility trust the system drops posted events silently.
    bool dropped = !physical && !permissions_.accessibility;
    // Every posted event is recorded in helperEvents_, including dropped ones, each with its
    // dropped flag.
    if (!physical) {
        auto object = *eventJSON(event).object();
        object["dropped"] = dropped;
        helperEvents_.push_back(object);
    }
    if (dropped) {
        return;
    }
    for (VirtualTap* tap : taps_) {
        if (!tap->wants(event.type)) {
            continue;
        }
        // The raw tap pointer is dereferenced only after find shows it is still in taps_. The weak
        // callback yields nothing once the tap's callback is destroyed.
        std::weak_ptr<std::function<void(const Event&)>> callback = tap->callback();
        postToMain([this, tap, callback, event] {
            auto live = callback.lock();
            bool stillThere = std::find(taps_.begin(), taps_.end(), tap) != taps_.end();
            // Checked again on delivery: a tap disabled meanwhile sees nothing more.
            if (live && *live && stillThere && tap->wants(event.type)) {
                (*live)(event);
            }
        });
    }
    // Taps have already been queued at this point, so they also see key presses that a hot key
    // consumes.
    if (event.type == EventType::keyDown && dispatchHotKey(event)) {
        return;
    }
    // A locked or switched-away session shows the login window, not the apps.
    if (locked_ || !onConsole_) {
        return;
    }
    // pointer_ follows every mouse event and becomes the location of keyboard and scroll events
    // created later.
    if (isMouseType(event.type)) {
        pointer_ = event.location;
        routeToPanels(event);
        bool down =
            event.type == EventType::leftMouseDown || event.type == EventType::rightMouseDown;
        bool up = event.type == EventType::leftMouseUp || event.type == EventType::rightMouseUp;
        bool dragged =
            event.type == EventType::leftMouseDragged || event.type == EventType::rightMouseDragged;
        auto kind = down      ? PanelMouseEvent::Kind::down
                    : up      ? PanelMouseEvent::Kind::up
                    : dragged ? PanelMouseEvent::Kind::dragged
                              : PanelMouseEvent::Kind::moved;
        // A panel that took the button down gets the drags and the release.
        bool moved = !down && !up && !dragged;
        // A panel that captured mouse down gets everything until mouse up, even outside its frame.
        // Without a capture, down and moves go to the hovered panel, while ups and drags go to the
        // apps. Moves go to the panel and still fall through to applyToApps.
        VirtualPanel* target = capturePanel_     ? capturePanel_
                               : (down || moved) ? hoverPanel_
                                                 : nullptr;
        if (target) {
            PanelMouseEvent mouse;
            mouse.kind = kind;
            Rect area = target->globalFrame();
            mouse.location = Point{event.location.x - area.x, event.location.y - area.y};
            mouse.screenLocation = Point{event.location.x, mainScreenHeight() - event.location.y};
            mouse.rightButton = event.button == MouseButton::right;
            target->deliverMouse(mouse);
            if (down) {
                capturePanel_ = target;
            }
            if (up) {
                capturePanel_ = nullptr;
            }
            if (down || up || dragged) {
                return;
            }
        }
    }
    applyToApps(event);
}

// Physical input is never dropped for missing trust and is never recorded as a helper event.
void VirtualDesktop::physicalEvent(Event event) {
    deliver(std::move(event), true);
}

// MARK: Events interface

bool VirtualDesktop::eventCreationAllowed() {
    std::lock_guard lock(mutex_);
    ++eventsCreated_;
    return !(faults_.eventCreationFailsAfter && eventsCreated_ > *faults_.eventCreationFailsAfter);
}

// Returns null while the eventSourceFails fault is set.
std::shared_ptr<EventSource> VirtualDesktop::createEventSource(EventSourceState state) {
    std::lock_guard lock(mutex_);
    if (faults_.eventSourceFails) {
        return nullptr;
    }
    return std::make_shared<VirtualEventSource>(state);
}

// The location is the one given, not pointer_. sourceState is set only when a source is passed.
std::optional<Event> VirtualDesktop::createMouseEvent(const EventSource* source, std::uint32_t type,
                                                      Point location, MouseButton button) {
    if (!eventCreationAllowed()) {
        return std::nullopt;
    }
    Event event;
    event.type = type;
    event.location = location;
    event.button = button;
    if (source) {
        event.sourceState = source->state();
    }
    return event;
}

// The lock is taken only after eventCreationAllowed returns, since that function takes mutex_
// itself. The location is pointer_ from the last mouse event.
std::optional<Event> VirtualDesktop::createKeyboardEvent(const EventSource* source,
                                                         std::uint16_t keyCode, bool keyDown) {
    if (!eventCreationAllowed()) {
        return std::nullopt;
    }
    Event event;
    event.type = keyDown ? EventType::keyDown : EventType::keyUp;
    event.keyCode = keyCode;
    std::lock_guard lock(mutex_);
    event.location = pointer_;
    if (source) {
        event.sourceState = source->state();
    }
    return event;
}

// The wheel values are stored as given. applyToApps subtracts wheel1 from the scroll offset
// whatever the scroll unit is.
std::optional<Event> VirtualDesktop::createScrollWheelEvent(const EventSource* source,
                                                            ScrollUnit unit, std::int32_t wheel1,
                                                            std::int32_t wheel2) {
    if (!eventCreationAllowed()) {
        return std::nullopt;
    }
    Event event;
    event.type = EventType::scrollWheel;
    event.scrollUnit = unit;
    event.wheel1 = wheel1;
    event.wheel2 = wheel2;
    std::lock_guard lock(mutex_);
    event.location = pointer_;
    if (source) {
        event.sourceState = source->state();
    }
    return event;
}

// The tap location is ignored; every post goes through deliver as a non-physical event.
void VirtualDesktop::post(EventTapLocation, const Event& event) {
    deliver(event, false);
}

// Needs both accessibility and input monitoring. The tap is registered at once, but wants nothing
// until it is added to a run loop.
std::unique_ptr<EventTap> VirtualDesktop::createListenOnlyTap(
    EventTapLocation, std::uint64_t mask, std::function<void(const Event&)> callback) {
    std::lock_guard lock(mutex_);
    if (faults_.tapFails || !permissions_.accessibility || !permissions_.inputMonitoring) {
        return nullptr;
    }
    auto tap = std::make_unique<VirtualTap>(*this, mask, std::move(callback));
    taps_.push_back(tap.get());
    return tap;
}

// Removes every copy of the pointer, so queued deliveries for this tap fail their membership
// check.
void VirtualDesktop::tapGone(VirtualTap* tap) {
    std::lock_guard lock(mutex_);
    taps_.erase(std::remove(taps_.begin(), taps_.end(), tap), taps_.end());
}

bool VirtualDesktop::preflightListenEventAccess() {
    std::lock_guard lock(mutex_);
    return permissions_.inputMonitoring;
}

// Each call bumps the prompt counter, but the answer is only the current permission; asking never
// grants it.
bool VirtualDesktop::requestListenEventAccess() {
    std::lock_guard lock(mutex_);
    ++prompts_["inputMonitoring"];
    return permissions_.inputMonitoring;
}

// MARK: Hot keys

std::unique_ptr<HotKeyRegistration> VirtualDesktop::installApplicationEventHandler(
    std::uint32_t eventClass, std::uint32_t eventKind,
    std::function<OSStatus(const HotKeyEvent&)> handler) {
    // An empty handler is refused. Ids come from the same counter as hot keys, so registrationGone
    // can clear both lists by one id.
    std::lock_guard lock(mutex_);
    if (faults_.hotKeyHandlerFails || !handler) {
        return nullptr;
    }
    std::uint64_t id = nextRegistration_++;
    handlers_.push_back(HandlerEntry{id, eventClass, eventKind, std::move(handler)});
    return std::make_unique<Registration>(*this, life_, id);
}

std::unique_ptr<HotKeyRegistration> VirtualDesktop::registerHotKey(std::uint32_t keyCode,
                                                                   std::uint32_t modifiers,
                                                                   HotKeyID id) {
    std::lock_guard lock(mutex_);
    if (faults_.hotKeyFails) {
        return nullptr;
    }
    // A key code and modifier combination can be held only once; a different HotKeyID does not
    // help.
    for (const auto& existing : hotKeys_) {
        if (existing.keyCode == keyCode && existing.modifiers == modifiers) {
            return nullptr;  // taken
        }
    }
    std::uint64_t registration = nextRegistration_++;
    hotKeys_.push_back(HotKeyEntry{registration, keyCode, modifiers, id});
    return std::make_unique<Registration>(*this, life_, registration);
}

// Ids are unique across both lists, so at most one entry is removed in total.
void VirtualDesktop::registrationGone(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(),
                                   [&](const auto& entry) { return entry.id == id; }),
                    handlers_.end());
    hotKeys_.erase(std::remove_if(hotKeys_.begin(), hotKeys_.end(),
                                  [&](const auto& entry) { return entry.id == id; }),
                   hotKeys_.end());
}

}  // namespace mirl::platform::virtualdesktop
