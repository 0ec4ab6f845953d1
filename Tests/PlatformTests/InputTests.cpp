/*
 * Tests event taps, synthetic event creation, how scene apps react to input, and hot keys.
 * Everything is driven through DesktopFixture: control() sends a JSON command to the simulated
 * desktop and returns its parsed answer, and pump() runs the main loop so queued deliveries such
 * as tap callbacks and hot-key handlers happen. A tap sees events only after it is added to the
 * run loop and while it is enabled. Events posted from this process carry its pid and the tag in
 * their source fields, which sets them apart from physical input injected through the control
 * socket.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "PlatformTestSupport.hpp"

namespace mirl::platform::testing {
namespace {

// The user-data value that events posted by the test helper carry; compared with the
// sourceUserData field below.
constexpr std::int64_t tag = 0x4D49524C53484C50;

// Builds an event mask by OR-ing each type's bit; an empty list gives 0, a mask that matches
// nothing.
std::uint64_t maskOf(std::initializer_list<std::uint32_t> types) {
    std::uint64_t mask = 0;
    for (auto type : types) mask |= eventMaskBit(type);
    return mask;
}

// One tap observation: the event type plus its sourceUnixProcessID and sourceUserData values,
// named after the keys the control socket reports for them.
struct Seen {
    std::uint32_t type;
    std::int64_t field41;
    std::int64_t field42;
    bool operator==(const Seen&) const = default;
};

TEST(EventTap, SeesPhysicalAndPostedEventsInOrderWithTheirSourceFields) {
    DesktopFixture fixture;
    std::vector<Seen> seen;
    auto tap = fixture.desktop->createListenOnlyTap(
        EventTapLocation::session,
        maskOf({EventType::keyDown, EventType::leftMouseDown, EventType::mouseMoved}),
        [&](const Event& event) {
            seen.push_back({event.type, event.integerField(EventField::sourceUnixProcessID),
                            event.integerField(EventField::sourceUserData)});
        });
    ASSERT_TRUE(tap);
    tap->addToRunLoop();
    fixture.control(R"({"op":"mouse","action":"move","x":10,"y":10})");
    fixture.click(Point{300, 300});                  // posted by the helper: down and up
    fixture.control(R"({"op":"key","keyCode":4})");  // physical: down and up
    // Tap callbacks are queued, not called while the event is injected.
    EXPECT_TRUE(seen.empty());                       // delivered on the run loop
    fixture.pump();
    pid_t self = ::getpid();
    // The mask drops the mouse-up and key-up halves. Control-socket input has zero source fields,
    // while the helper's click carries this process's pid and the tag. Entries appear in the order
    // the inputs were sent.
    EXPECT_EQ(seen, (std::vector<Seen>{{EventType::mouseMoved, 0, 0},
                                       {EventType::leftMouseDown, self, tag},
                                       {EventType::keyDown, 0, 0}}));

    // The helper's own events, with everything the control socket reports.
    auto events = fixture.control(R"({"op":"events"})");
    // The events op lists only the helper's own posted events, its down (type 1) and up (type 2);
    // the empty second call shows that reading clears the list.
    const auto& list = *events.find("events")->array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(*list[0].find("type"), 1);
    EXPECT_EQ(*list[0].find("x"), 300);
    EXPECT_EQ(*list[0].find("field41"), static_cast<double>(self));
    EXPECT_EQ(*list[0].find("field42"), static_cast<double>(tag));
    EXPECT_EQ(*list[1].find("type"), 2);
    EXPECT_TRUE(fixture.control(R"({"op":"events"})").find("events")->array()->empty());
}

TEST(EventTap, OnlyWhileEnabledAndOnTheRunLoopAndUntilTheSystemDisablesIt) {
    DesktopFixture fixture;
    std::vector<std::uint32_t> types;
    auto tap = fixture.desktop->createListenOnlyTap(
        EventTapLocation::session, maskOf({EventType::leftMouseDown}),
        [&](const Event& event) { types.push_back(event.type); });
    ASSERT_TRUE(tap);
    EXPECT_TRUE(tap->isEnabled());
    fixture.control(R"({"op":"mouse","action":"click","x":5,"y":5})");
    fixture.pump();
    // Enabled but not on the run loop: nothing is delivered.
    EXPECT_TRUE(types.empty());  // not on the run loop yet
    tap->addToRunLoop();
    tap->setEnabled(false);
    fixture.control(R"({"op":"mouse","action":"click","x":5,"y":5})");
    fixture.pump();
    // On the run loop but disabled: still nothing.
    EXPECT_TRUE(types.empty());
    tap->setEnabled(true);
    fixture.control(R"({"op":"mouse","action":"click","x":5,"y":5})");
    fixture.pump();
    EXPECT_EQ(types, (std::vector<std::uint32_t>{EventType::leftMouseDown}));

    // A simulated system disable reaches the callback as a tapDisabledByUserInput event even
    // though the mask names only mouse-down, and it leaves the tap disabled, so the following
    // click is not seen.
    fixture.control(R"({"op":"disableTap","reason":"userInput"})");
    fixture.control(R"({"op":"mouse","action":"click","x":5,"y":5})");
    fixture.pump();
    EXPECT_EQ(types, (std::vector<std::uint32_t>{EventType::leftMouseDown,
                                                 EventType::tapDisabledByUserInput}));
    EXPECT_FALSE(tap->isEnabled());
    tap->setEnabled(true);
    fixture.control(R"({"op":"disableTap","reason":"timeout"})");
    fixture.pump();
    EXPECT_EQ(types.back(), EventType::tapDisabledByTimeout);
}

// A baseline command that changes nothing must allow creation, while revoking either permission or
// injecting a tap fault makes createListenOnlyTap return null.
TEST(EventTap, CreationNeedsBothPermissionsAndCanBeMadeToFail) {
    struct {
        const char* setup;
        bool created;
    } kCases[] = {
        {R"({"op":"state"})", true},
        {R"({"op":"permission","name":"inputMonitoring","granted":false})", false},
        {R"({"op":"permission","name":"accessibility","granted":false})", false},
        {R"({"op":"fault","name":"tap","value":"fail"})", false},
    };
    for (const auto& c : kCases) {
        DesktopFixture fixture;
        fixture.control(c.setup);
        // ~0ull asks for every event type.
        auto tap = fixture.desktop->createListenOnlyTap(EventTapLocation::session, ~0ull,
                                                        [](const Event&) {});
        EXPECT_EQ(tap != nullptr, c.created) << c.setup;
    }
}

TEST(Events, CreationFaultsAndPostingWithoutTrust) {
    DesktopFixture fixture;
    auto& desktop = *fixture.desktop;
    auto source = desktop.createEventSource(EventSourceState::privateState);
    ASSERT_TRUE(source);
    auto scroll = desktop.createScrollWheelEvent(source.get(), ScrollUnit::pixel, 10, -3);
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->sourceState, EventSourceState::privateState);
    EXPECT_EQ(scroll->wheel1, 10);
    EXPECT_EQ(scroll->wheel2, -3);

    // The eventCreation fault with value 2 lets two more creations succeed and fails those after:
    // the two keyboard events succeed, the third keyboard event and the mouse event fail.
    fixture.control(R"({"op":"fault","name":"eventCreation","value":2})");
    EXPECT_TRUE(desktop.createKeyboardEvent(nullptr, 0, true));
    EXPECT_TRUE(desktop.createKeyboardEvent(nullptr, 0, false));
    EXPECT_FALSE(desktop.createKeyboardEvent(nullptr, 0, true));
    EXPECT_FALSE(
        desktop.createMouseEvent(nullptr, EventType::leftMouseDown, {}, MouseButton::left));
    // A null value clears the creation fault before the event-source fault is tested.
    fixture.control(R"({"op":"fault","name":"eventCreation","value":null})");
    fixture.control(R"({"op":"fault","name":"eventSource","value":"fail"})");
    EXPECT_FALSE(desktop.createEventSource(EventSourceState::privateState));

    // Without accessibility trust a posted click is dropped.
    fixture.control(R"({"op":"permission","name":"accessibility","granted":false})");
    // The Save button sits at 24,172 inside window 101 at 160,120, so 184,292 is its corner and
    // the extra 10 lands inside it.
    fixture.click(Point{184 + 10, 292 + 10});
    EXPECT_EQ(fixture.element("save"), "Save (0)");
    auto events = fixture.control(R"({"op":"events"})");
    // The dropped click is still logged, marked dropped, and the counter stays at 0.
    EXPECT_EQ(*events.find("events")->array()->front().find("dropped"), true);
}

TEST(Apps, ReactToInputAsTheOwnerWouldSee) {
    DesktopFixture fixture;
    // Window 101 sits at 160,120; element frames are relative to it.
    auto at = [](double x, double y) {
        // std::to_string of a double yields six decimals, so at(40, 100) produces
        // ,"x":200.000000,"y":220.000000, which the JSON parser reads as numbers.
        return std::string(",\"x\":") + std::to_string(160 + x) +
               ",\"y\":" + std::to_string(120 + y);
    };
    fixture.control(R"({"op":"mouse","action":"click")" + at(40, 100) + "}");
    auto state = fixture.state();
    auto focused = state.find("focused");
    ASSERT_TRUE(focused->object());
    EXPECT_EQ(*focused->find("id"), "title-field");
    // The text op types the whole string, including the non-ASCII emoji.
    fixture.control(R"({"op":"key","text":"Hi 👋"})");
    EXPECT_EQ(fixture.element("title-field"), "Hi 👋");
    fixture.control(R"({"op":"key","keyCode":51})");                // backspace
    fixture.control(R"({"op":"key","keyCode":0,"flags":131072})");  // shift + a
    // Backspace removes the emoji as one character, leaving "Hi ", and shift with key code 0
    // appends "A".
    EXPECT_EQ(fixture.element("title-field"), "Hi A");
    fixture.control(
        R"({"op":"key","keyCode":0,"flags":1048576})");  // command + a: a shortcut, no text
    EXPECT_EQ(fixture.element("title-field"), "Hi A");

    fixture.control(R"({"op":"mouse","action":"click")" + at(30, 231) + "}");
    // Clicking the checkbox once sets its value to 1.
    EXPECT_EQ(fixture.element("remember"), 1);
    // Pressing a button and releasing outside it does nothing.
    fixture.control(R"({"op":"mouse","action":"down")" + at(30, 180) + "}");
    fixture.control(R"({"op":"mouse","action":"up")" + at(30, 250) + "}");
    // A press that ends outside the button does not count as a click.
    EXPECT_EQ(fixture.element("save"), "Save (0)");
    // A pointer click works on a button without a press action.
    fixture.control(R"({"op":"mouse","action":"click")" + at(200, 185) + "}");
    EXPECT_EQ(fixture.element("share"), "Share (1)");

    // Dragging the slider to its right end.
    fixture.control(R"({"op":"mouse","action":"drag")" + at(160, 280) + R"(,"toX":900,"toY":400})");
    // Dragging far past the slider's end clamps its value at 100.
    EXPECT_EQ(fixture.element("volume"), 100);
    // Scrolling stops at the end of the list.
    fixture.control(R"({"op":"scroll")" + at(500, 200) + R"(,"deltaY":-1000})");
    // Scrolling 1000 down stops at 448 - 336 = 112 instead of going further.
    EXPECT_EQ(fixture.element("list"), 448 - 336);

    // While locked, input reaches no app.
    fixture.control(R"({"op":"lock"})");
    fixture.control(R"({"op":"mouse","action":"click")" + at(60, 185) + "}");
    EXPECT_EQ(fixture.element("save"), "Save (0)");
    fixture.control(R"({"op":"unlock"})");
    fixture.control(R"({"op":"mouse","action":"click")" + at(60, 185) + "}");
    // The same click that did nothing while locked counts once unlocked.
    EXPECT_EQ(fixture.element("save"), "Save (1)");
}

TEST(HotKeys, ThePressedHotKeyReachesTheHandlerAndNotTheApp) {
    DesktopFixture fixture;
    auto& desktop = *fixture.desktop;
    const HotKeyID stop{0x4D49524C, 1};
    std::vector<std::optional<HotKeyID>> pressed;
    // This handler declines with eventNotHandledErr; the single entry in pressed later shows the
    // event still reaches the other handler.
    auto passOn = desktop.installApplicationEventHandler(
        eventClassKeyboard, eventHotKeyPressed,
        [&](const HotKeyEvent&) { return eventNotHandledErr; });
    auto handler = desktop.installApplicationEventHandler(eventClassKeyboard, eventHotKeyPressed,
                                                          [&](const HotKeyEvent& event) {
                                                              pressed.push_back(event.hotKeyID);
                                                              return noErr;
                                                          });
    auto chord = HotKeyModifiers::command | HotKeyModifiers::option | HotKeyModifiers::control;
    auto hotKey = desktop.registerHotKey(47, chord, stop);
    ASSERT_TRUE(passOn && handler && hotKey);
    // While the first registration is alive, the same key and chord cannot be registered again,
    // even under another identifier.
    EXPECT_FALSE(desktop.registerHotKey(47, chord, HotKeyID{1, 2}));  // taken

    std::vector<std::uint32_t> tapped;
    auto tap =
        desktop.createListenOnlyTap(EventTapLocation::session, eventMaskBit(EventType::keyDown),
                                    [&](const Event& event) { tapped.push_back(event.keyCode); });
    tap->addToRunLoop();
    // With the title field focused, a keystroke that is not a hot key would type text, so the
    // empty field at the end shows the app never got it.
    fixture.control(R"({"op":"mouse","action":"click","x":200,"y":220})");  // focus the title field
    std::uint64_t flags = EventFlags::command | EventFlags::alternate | EventFlags::control;
    fixture.control(R"({"op":"key","keyCode":47,"flags":)" + std::to_string(flags) + "}");
    fixture.pump();
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0], stop);
    EXPECT_EQ(tapped, (std::vector<std::uint32_t>{47}));  // the tap still sees the key
    EXPECT_EQ(fixture.element("title-field"), "");

    // With Shift as well it is another chord: no hot key.
    fixture.control(R"({"op":"key","keyCode":47,"flags":)" +
                    std::to_string(flags | EventFlags::shift) + "}");
    fixture.pump();
    EXPECT_EQ(pressed.size(), 1u);

    // An event whose identifier cannot be read.
    fixture.control(R"({"op":"hotKeyEvent"})");
    fixture.pump();
    ASSERT_EQ(pressed.size(), 2u);
    EXPECT_FALSE(pressed[1]);

    // Releasing the registration unregisters the hot key, so the same chord no longer reaches the
    // handler.
    hotKey.reset();
    fixture.control(R"({"op":"key","keyCode":47,"flags":)" + std::to_string(flags) + "}");
    fixture.pump();
    EXPECT_EQ(pressed.size(), 2u);

    fixture.control(R"({"op":"fault","name":"hotKey","value":"fail"})");
    EXPECT_FALSE(desktop.registerHotKey(47, chord, stop));
    fixture.control(R"({"op":"fault","name":"hotKeyHandler","value":"fail"})");
    EXPECT_FALSE(desktop.installApplicationEventHandler(eventClassKeyboard, eventHotKeyPressed,
                                                        [](const HotKeyEvent&) { return noErr; }));
}

}  // namespace
}  // namespace mirl::platform::testing
