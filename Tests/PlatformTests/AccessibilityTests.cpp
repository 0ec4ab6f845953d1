/*
 * Checks the accessibility side of the virtual desktop against its demo scene and small custom
 * scenes. It covers attribute reads and their error codes, actions, focus, typed text, time-outs,
 * closed windows, trust, and reads from a second thread. readNotes walks the element tree once and
 * indexes elements by their first non-empty text, so each test looks elements up by label. Control
 * commands sent through the fixture change the desktop between calls, and fixture.element reads an
 * element's app-side state to confirm what the accessibility calls did.
 */
#include <gtest/gtest.h>

#include <thread>

#include "PlatformTestSupport.hpp"

namespace mirl::platform::testing {
namespace {

// One walk of the tree. byId keys are the labels at walk time, so a key keeps naming its element
// after that element's text changes.
struct Tree {
    AXElement app;
    AXElement window;
    std::map<std::string, AXElement> byId;
};

// Walks the demo window and finds elements by their description, title or value.
Tree readNotes(VirtualDesktop& desktop) {
    Tree tree;
    tree.app = desktop.applicationElement(1001);
    auto windows = desktop.copyAttributeValue(tree.app, ax::windows);
    EXPECT_TRUE(windows.elements() && !windows.elements()->empty());
    tree.window = windows.elements()->front();
    // Recursion starts at the window, so the window itself is not indexed. Children with no text
    // are still descended into.
    std::function<void(const AXElement&)> walk = [&](const AXElement& element) {
        auto children = desktop.copyAttributeValue(element, ax::children);
        if (!children.elements()) {
            return;
        }
        for (const auto& child : *children.elements()) {
            // Description wins over title, and title over value. emplace keeps the first element
            // found for a repeated label.
            for (auto attribute : {ax::description, ax::title, ax::value}) {
                auto text = desktop.copyAttributeValue(child, attribute);
                if (text.string() && !text.string()->empty()) {
                    tree.byId.emplace(*text.string(), child);
                    break;
                }
            }
            walk(child);
        }
    };
    walk(tree.window);
    return tree;
}

TEST(Accessibility, AttributesOfTheDemoWindow) {
    DesktopFixture fixture;
    auto& desktop = *fixture.desktop;
    Tree tree = readNotes(desktop);
    EXPECT_EQ(*desktop.copyAttributeValue(tree.app, ax::role).string(), "AXApplication");
    EXPECT_EQ(*desktop.copyAttributeValue(tree.window, ax::title).string(), "Quick Note");
    auto position = desktop.copyAttributeValue(tree.window, ax::position);
    ASSERT_TRUE(position.point());
    EXPECT_EQ(*position.point(), (Point{160, 120}));

    const AXElement& save = tree.byId.at("Save (0)");
    EXPECT_EQ(*desktop.copyAttributeValue(save, ax::role).string(), "AXButton");
    // subrole is a supported attribute with no value here, while value and unknown names are
    // unsupported; each case gives a different error.
    EXPECT_EQ(desktop.copyAttributeValue(save, ax::subrole).error, AXError::noValue);
    EXPECT_EQ(desktop.copyAttributeValue(save, ax::value).error, AXError::attributeUnsupported);
    EXPECT_EQ(desktop.copyAttributeValue(save, "AXNoSuchThing").error,
              AXError::attributeUnsupported);
    auto savePosition = desktop.copyAttributeValue(save, ax::position);
    auto saveSize = desktop.copyAttributeValue(save, ax::size);
    ASSERT_TRUE(savePosition.point() && saveSize.size());
    // The window sits at 160, 120, so the button's frame starts 24, 172 inside it.
    EXPECT_EQ(*savePosition.point(), (Point{184, 292}));  // window origin + element frame
    EXPECT_EQ(*saveSize.size(), (AXSize{120, 30}));

    const AXElement& password = tree.byId.at("Password");
    EXPECT_EQ(*desktop.copyAttributeValue(password, ax::subrole).string(), ax::secureTextFieldRole);

    // Parents lead back to the window and the app; handles compare by element.
    auto parent = desktop.copyAttributeValue(save, ax::parent);
    ASSERT_TRUE(parent.element());
    EXPECT_EQ(*parent.element(), tree.window);
    EXPECT_FALSE(save == password);
    // A second walk builds new handles, and these still compare equal to the first ones.
    EXPECT_EQ(readNotes(desktop).byId.at("Password"), password);
    EXPECT_EQ(desktop.processIdentifier(save), 1001);

    // The list's rows scroll: a row below the visible area moves up by the scroll.
    const AXElement& row = tree.byId.at("Back up laptop");
    double before = desktop.copyAttributeValue(row, ax::position).point()->y;
    // The scroll lands inside the list at 650, 300. A deltaY of -60 moves the rows up by 60 points
    // and leaves the list's app-side state at 60.
    fixture.control(R"({"op":"scroll","x":650,"y":300,"deltaY":-60})");
    EXPECT_EQ(desktop.copyAttributeValue(row, ax::position).point()->y, before - 60);
    EXPECT_EQ(fixture.element("list"), 60);
}

TEST(Accessibility, PressFocusAndValuesFollowTheApp) {
    DesktopFixture fixture;
    auto& desktop = *fixture.desktop;
    Tree tree = readNotes(desktop);
    // Pressing increments the count in the title. The handle found under the old label then reads
    // the new title.
    EXPECT_EQ(desktop.performAction(tree.byId.at("Save (0)"), ax::press), AXError::success);
    EXPECT_EQ(fixture.element("save"), "Save (1)");
    EXPECT_EQ(*desktop.copyAttributeValue(tree.byId.at("Save (0)"), ax::title).string(),
              "Save (1)");
    // A button that has no press action answers so; a pointer click still works.
    EXPECT_EQ(desktop.performAction(tree.byId.at("Share (0)"), ax::press),
              AXError::actionUnsupported);
    EXPECT_EQ(desktop.performAction(tree.byId.at("Weekly plan"), ax::press),
              AXError::actionUnsupported);
    // After the press, the app reports 1 for this element.
    EXPECT_EQ(desktop.performAction(tree.byId.at("Remember me"), ax::press), AXError::success);
    EXPECT_EQ(fixture.element("remember"), 1);

    // No focused element yet: the app answers "no value".
    EXPECT_EQ(desktop.copyAttributeValue(tree.app, ax::focusedUIElement).error, AXError::noValue);
    const AXElement& title = tree.byId.at("Title");
    EXPECT_EQ(desktop.setAttributeValue(title, ax::focused, true), AXError::success);
    auto focused = desktop.copyAttributeValue(tree.app, ax::focusedUIElement);
    ASSERT_TRUE(focused.element());
    EXPECT_EQ(*focused.element(), title);
    // Focus can only be set on elements that support it; here it is refused as unsupported.
    EXPECT_EQ(desktop.setAttributeValue(tree.byId.at("Weekly plan"), ax::focused, true),
              AXError::attributeUnsupported);

    // A key event with no source and key code 0. Its text comes only from the Unicode string set
    // below, and posting it types into the focused element.
    auto key = desktop.createKeyboardEvent(nullptr, 0, true);
    key->setUnicodeString(u"Plan \u00e9t\u00e9");
    desktop.post(EventTapLocation::hid, *key);
    // Typed text is appended to the field and read back as UTF-8.
    EXPECT_EQ(*desktop.copyAttributeValue(title, ax::value).string(), "Plan \u00e9t\u00e9");
    // A whole chunk of 32 UTF-16 units arrives in one event.
    std::u16string chunk(32, u'x');
    key->setUnicodeString(chunk);
    desktop.post(EventTapLocation::hid, *key);
    // In UTF-8 each é takes two bytes, so the first text is 10 bytes and the field now holds 10 +
    // 32 = 42.
    EXPECT_EQ(desktop.copyAttributeValue(title, ax::value).string()->size(),
              std::string("Plan \u00e9t\u00e9").size() + 32);

    // Typed into the password field, the value reads as bullets only.
    desktop.setAttributeValue(tree.byId.at("Password"), ax::focused, true);
    key->setUnicodeString(u"hunter2");
    desktop.post(EventTapLocation::hid, *key);
    std::string bullets;
    // One three-byte sequence per typed character, so seven for the seven characters of the typed
    // text.
    for (int i = 0; i < 7; ++i) bullets += "\xE2\x80\xA2";
    EXPECT_EQ(*desktop.copyAttributeValue(tree.byId.at("Password"), ax::value).string(), bullets);
    EXPECT_EQ(fixture.element("password"), bullets);
}

TEST(Accessibility, FaultsDelaysTimeoutsAndGoneElements) {
    // One window with three children. broken fails the listed attribute and action with the given
    // codes, slow delays its reads by 300 ms, and bare has no frame.
    DesktopFixture fixture(Scene::parse(R"({
      "displays": [{"frame": [0, 0, 800, 600]}],
      "apps": [{"bundleId": "a.b", "name": "A", "running": true, "frontmost": true, "pid": 400}],
      "windows": [{"number": 5, "owner": "a.b", "title": "W", "frame": [0, 0, 400, 300],
        "elements": [
          {"id": "broken", "role": "AXGroup", "frame": [0, 30, 100, 100],
           "faults": {"AXSubrole": -25204, "AXChildren": -25200, "AXPress": -25200}},
          {"id": "slow", "role": "AXButton", "title": "Slow", "frame": [0, 150, 100, 30], "readDelayMs": 300},
          {"id": "bare", "role": "AXStaticText", "value": "no frame"}
        ]}]})"));
    auto& desktop = *fixture.desktop;
    AXElement app = desktop.applicationElement(400);
    auto window = desktop.copyAttributeValue(app, ax::windows).elements()->front();
    auto children = *desktop.copyAttributeValue(window, ax::children).elements();
    // Children come back in declared order, which the three references below rely on.
    ASSERT_EQ(children.size(), 3u);
    const AXElement& broken = children[0];
    const AXElement& slow = children[1];
    const AXElement& bare = children[2];

    // role is not faulted on broken, so it still reads. bare lacks a frame, so position is
    // unsupported, yet reading its children succeeds.
    struct {
        const AXElement* element;
        std::string_view attribute;
        AXError expected;
    } kCases[] = {
        {&broken, ax::role, AXError::success},
        {&broken, ax::subrole, AXError::cannotComplete},
        {&broken, ax::children, AXError::failure},
        {&bare, ax::position, AXError::attributeUnsupported},
        {&bare, ax::children, AXError::success},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(desktop.copyAttributeValue(*c.element, c.attribute).error, c.expected)
            << c.attribute;
    }
    EXPECT_EQ(desktop.performAction(broken, ax::press), AXError::failure);

    // A slow element makes the desktop's clock pass, without sleeping.
    double start = desktop.uptimeSeconds();
    EXPECT_TRUE(desktop.copyAttributeValue(slow, ax::role).ok());
    double spent = desktop.uptimeSeconds() - start;
    EXPECT_GE(spent, 0.3);
    EXPECT_LT(spent, 0.3 + 0.2);
    // With a messaging time-out shorter than the delay the call gives up after the time-out.
    EXPECT_EQ(desktop.setMessagingTimeout(app, 0.25), AXError::success);
    start = desktop.uptimeSeconds();
    EXPECT_EQ(desktop.copyAttributeValue(slow, ax::role).error, AXError::cannotComplete);
    spent = desktop.uptimeSeconds() - start;
    EXPECT_GE(spent, 0.25);
    // Staying under 0.3 s shows the read stopped at the 0.25 s time-out rather than waiting out
    // the full delay.
    EXPECT_LT(spent, 0.3);

    fixture.control(R"({"op":"closeWindow","windowId":5})");
    // Closing window 5 makes its elements invalid and leaves them without a process identifier.
    EXPECT_EQ(desktop.copyAttributeValue(bare, ax::role).error, AXError::invalidUIElement);
    EXPECT_FALSE(desktop.processIdentifier(bare));
    fixture.control(R"({"op":"quitApp","bundleId":"a.b"})");
    // Quitting the app invalidates the application element too.
    EXPECT_EQ(desktop.copyAttributeValue(app, ax::windows).error, AXError::invalidUIElement);
}

TEST(Accessibility, TrustGatesEveryCallAndThePromptIsCounted) {
    DesktopFixture fixture;
    auto& desktop = *fixture.desktop;
    // Passing false checks trust without prompting.
    EXPECT_TRUE(desktop.isProcessTrusted(false));
    fixture.control(R"({"op":"permission","name":"accessibility","granted":false})");
    EXPECT_FALSE(desktop.isProcessTrusted(false));
    EXPECT_FALSE(desktop.isProcessTrusted(true));
    // While access is off, an attribute read on the application element fails with apiDisabled.
    EXPECT_EQ(desktop.copyAttributeValue(desktop.applicationElement(1001), ax::windows).error,
              AXError::apiDisabled);
    // Only the isProcessTrusted(true) call asks, so the prompt count is 1.
    EXPECT_EQ(*fixture.state().find("prompts")->find("accessibility"), 1);
}

TEST(Accessibility, TreesCanBeReadFromAWorkerWhileTheMainThreadClicks) {
    DesktopFixture fixture;
    std::atomic<int> reads{0};
    // Each of the 20 worker walks must still find Title while the main thread's clicks change the
    // Save button.
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i) {
            Tree tree = readNotes(*fixture.desktop);
            reads += tree.byId.count("Title") ? 1 : 0;
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Save spans 184...304 x 292...322, so 10 points in from its origin lands on it. Twenty
        // clicks should leave it reading Save (20).
        fixture.click(Point{184 + 10, 292 + 10});
    }
    worker.join();
    EXPECT_EQ(reads.load(), 20);
    EXPECT_EQ(fixture.element("save"), "Save (20)");
}

}  // namespace
}  // namespace mirl::platform::testing
