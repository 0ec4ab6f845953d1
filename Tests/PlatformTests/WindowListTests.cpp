/*
 * Tests the virtual desktop's window list, shareable content, console session dictionary and
 * workspace launching, all through DesktopFixture. Each test builds its own fixture, so
 * permissions and faults set through control lines stay inside that test. Asynchronous calls are
 * checked to complete only when the fixture pumps the main loop, never inside the call itself. The
 * list scene carries one window whose list entry is overridden with nulls and mistyped values, so
 * readers of the list must cope with fields that are missing or of the wrong type.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "Completion.hpp"
#include "PlatformTestSupport.hpp"

namespace mirl::platform::testing {
namespace {

// On-screen windows only, without desktop elements; in the list scene this keeps three of the four
// windows.
constexpr std::uint32_t onScreenNoDesktop =
    windowListOnScreenOnly | windowListExcludeDesktopElements;

// Window 12's listOverrides rewrite its list entry: number and layer become null, alpha a string,
// bounds get a string X, and ownerPID a numeric string. Window 13 is off screen and window 14 sits
// on layer 25.
Scene listScene() {
    return Scene::parse(R"({
      "displays": [{"frame": [0, 0, 1000, 700]}],
      "apps": [{"bundleId": "a.one", "name": "One", "running": true, "frontmost": true, "pid": 300},
               {"bundleId": "a.two", "name": "Two", "running": true, "pid": 301}],
      "windows": [
        {"number": 11, "owner": "a.one", "title": "Plain", "frame": [10, 20, 300, 200]},
        {"number": 12, "owner": "a.two", "title": "Odd", "frame": [50, 60, 300, 200],
         "listOverrides": {"number": null, "alpha": "clear", "bounds": {"X": "1", "Y": 2, "Width": 3, "Height": 4},
                           "layer": null, "ownerPID": "301"}},
        {"number": 13, "owner": "a.two", "title": "Hidden", "frame": [5, 5, 50, 50], "onScreen": false},
        {"number": 14, "owner": "a.two", "title": "Menu", "frame": [0, 0, 100, 20], "layer": 25}
      ]})");
}

TEST(WindowList, EntriesAreFrontToBackWithLooselyTypedFields) {
    DesktopFixture fixture(listScene());
    auto list = fixture.desktop->copyWindowInfo(onScreenNoDesktop, nullWindowID);
    ASSERT_TRUE(list);
    // Four scene windows minus the off-screen window 13.
    ASSERT_EQ(list->size(), 3u);  // the off-screen window is left out
    // Layer 25 sits in front of the normal windows.
    EXPECT_EQ(uint32Field((*list)[0].number), 14u);
    // Ordering is by layer first, so the layer 25 window leads the layer 0 windows.
    EXPECT_EQ((*list)[0].layer->number(), 25);

    // Among layer 0 windows, Plain (11) comes before Odd (12).
    const WindowListEntry& plain = (*list)[1];
    EXPECT_EQ(uint32Field(plain.number), 11u);
    EXPECT_EQ(uint32Field(plain.ownerPID), 300u);
    ASSERT_TRUE(plain.bounds);
    // An untouched bounds dictionary converts back to exactly the scene frame.
    EXPECT_EQ(rectFromDictionary(*plain.bounds), (Rect{10, 20, 300, 200}));
    EXPECT_EQ(plain.layer->number(), 0);
    EXPECT_EQ(plain.alpha->number(), 1);
    EXPECT_EQ(*plain.name->string(), "Plain");

    const WindowListEntry& odd = (*list)[2];
    EXPECT_FALSE(odd.number);  // an entry without a window number
    EXPECT_FALSE(odd.layer);
    EXPECT_FALSE(odd.alpha->number());              // present but not a number
    // Only X is a string ("1"); that alone is enough to make the whole rectangle fail to convert.
    EXPECT_FALSE(rectFromDictionary(*odd.bounds));  // a bounds dictionary that does not convert
    // The override "301" is digits in a string, so it is not read as a number even though it
    // matches the real pid.
    EXPECT_FALSE(uint32Field(odd.ownerPID));

    // The unfiltered list adds back the off-screen window, giving all four.
    auto all = fixture.desktop->copyWindowInfo(windowListAll, nullWindowID);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u);
}

TEST(WindowList, TitlesNeedScreenRecordingAndTheListCanBeUnreadable) {
    DesktopFixture fixture(listScene());
    fixture.control(R"({"op":"permission","name":"screenRecording","granted":false})");
    auto list = fixture.desktop->copyWindowInfo(onScreenNoDesktop, nullWindowID);
    ASSERT_TRUE(list);
    // Without screen recording the title is dropped from Plain's entry while its number stays
    // readable.
    EXPECT_FALSE((*list)[1].name);
    EXPECT_TRUE(uint32Field((*list)[1].number));

    // The unreadable fault makes the whole list come back empty; setting the fault to null clears
    // it again.
    EXPECT_EQ(
        *fixture.control(R"({"op":"fault","name":"windowList","value":"unreadable"})").find("ok"),
        true);
    EXPECT_FALSE(fixture.desktop->copyWindowInfo(onScreenNoDesktop, nullWindowID));
    fixture.control(R"({"op":"fault","name":"windowList","value":null})");
    EXPECT_TRUE(fixture.desktop->copyWindowInfo(onScreenNoDesktop, nullWindowID));
}

TEST(WindowList, RaisingAndActivatingReorderTheList) {
    DesktopFixture fixture(Scene::demo());
    auto numbers = [&] {
        std::vector<std::uint32_t> order;
        auto list = fixture.desktop->copyWindowInfo(onScreenNoDesktop, nullWindowID);
        for (const auto& entry : *list) {
            order.push_back(*uint32Field(entry.number));
        }
        return order;
    };
    // In the demo, window 101 starts in front of 201.
    EXPECT_EQ(numbers(), (std::vector<std::uint32_t>{101, 201}));
    // Index 2 of the running applications is asserted to be the sketch app, so a change in that
    // order fails here rather than activating the wrong app.
    auto sketch = fixture.desktop->runningApplications()[2];
    ASSERT_EQ(sketch.bundleIdentifier, "com.example.sketch");
    EXPECT_TRUE(fixture.desktop->activate(sketch.processIdentifier));
    // Activating the app that owns window 201 moves that window to the front of the list.
    EXPECT_EQ(numbers(), (std::vector<std::uint32_t>{201, 101}));
    EXPECT_EQ(fixture.desktop->frontmostApplication()->processIdentifier, sketch.processIdentifier);
    fixture.control(R"({"op":"fault","name":"activate","value":"fail"})");
    // With the activate fault set, even pid 1001, the notes app the shareable content test shows
    // owning window 101, cannot be activated.
    EXPECT_FALSE(fixture.desktop->activate(1001));
}

TEST(ShareableContent, WindowsDisplaysAndOwnersComeAsynchronously) {
    DesktopFixture fixture(Scene::demo());
    bool called = false;
    fixture.desktop->getShareableContent({}, [&](ShareableContentResult) { called = true; });
    // The completion is posted to the loop, so it must not have run before pump.
    EXPECT_FALSE(called);  // never inside the call
    fixture.pump();
    EXPECT_TRUE(called);

    // content() pumps the loop itself and unwraps the stored completion.
    auto result = fixture.content();
    ASSERT_TRUE(result.content);
    EXPECT_FALSE(result.error);
    const auto& content = *result.content;
    ASSERT_EQ(content.displays.size(), 2u);
    EXPECT_EQ(content.displays[1].frame, (Rect{1440, 0, 1280, 800}));
    ASSERT_EQ(content.windows.size(), 2u);
    EXPECT_EQ(content.windows[0].windowID, 101u);
    EXPECT_EQ(content.windows[0].frame, (Rect{160, 120, 640, 400}));
    EXPECT_EQ(content.windows[0].title, "Quick Note");
    ASSERT_TRUE(content.windows[0].owningApplication);
    EXPECT_EQ(content.windows[0].owningApplication->bundleIdentifier, "com.example.notes");
    EXPECT_EQ(content.windows[0].owningApplication->processID, 1001);
}

// The coroutine is spawned onto the fixture's loop, and one pump runs all of it: its start, the
// posted completion and its resumption, because poll keeps draining handlers that other handlers
// post.
TEST(ShareableContent, ACoroutineAwaitsTheCompletionOnTheMainLoop) {
    DesktopFixture fixture(Scene::demo());
    std::optional<std::size_t> windows;
    asio::co_spawn(
        fixture.loop->context(),
        [&]() -> asio::awaitable<void> {
            auto result = co_await awaitCompletion<ShareableContentResult>(
                [&](auto done) { fixture.desktop->getShareableContent({}, std::move(done)); });
            // A missing content counts as zero windows, so a windows value that stays empty means
            // the coroutine never finished.
            windows = result.content ? result.content->windows.size() : 0;
        },
        asio::detached);
    fixture.pump();
    EXPECT_EQ(windows, 2u);
}

// Screen recording denial and the error fault each give an error without content; the empty fault
// gives neither content nor error.
TEST(ShareableContent, PermissionAndFaultsGiveErrorsOrEmptyCompletions) {
    struct {
        const char* setup;
        bool content;
        bool error;
    } kCases[] = {
        {R"({"op":"permission","name":"screenRecording","granted":false})", false, true},
        {R"({"op":"fault","name":"shareableContent","value":"error"})", false, true},
        {R"({"op":"fault","name":"shareableContent","value":"empty"})", false, false},
    };
    for (const auto& c : kCases) {
        // A fresh fixture per case keeps the previous case's permission or fault from carrying
        // over.
        DesktopFixture fixture(Scene::demo());
        ASSERT_EQ(*fixture.control(c.setup).find("ok"), true) << c.setup;
        auto result = fixture.content();
        EXPECT_EQ(result.content.has_value(), c.content) << c.setup;
        EXPECT_EQ(result.error.has_value(), c.error) << c.setup;
    }
}

TEST(ConsoleSession, DictionaryFollowsLockSwitchAndFaults) {
    DesktopFixture fixture(Scene::demo());
    auto dictionary = fixture.desktop->copyCurrentDictionary();
    ASSERT_TRUE(dictionary && dictionary->object());
    EXPECT_EQ(*dictionary->find(sessionOnConsoleKey), true);
    // While unlocked the locked key is absent rather than false.
    EXPECT_FALSE(dictionary->find(sessionScreenIsLockedKey));

    std::vector<Notification> seen;
    auto lockToken =
        fixture.desktop->observe(Notification::screenIsLocked,
                                 [&](const NotificationInfo& info) { seen.push_back(info.name); });
    auto resignToken =
        fixture.desktop->observe(Notification::sessionDidResignActive,
                                 [&](const NotificationInfo& info) { seen.push_back(info.name); });
    fixture.control(R"({"op":"lock"})");
    // lock only queues the notification; observers run when the loop is pumped.
    EXPECT_TRUE(seen.empty());  // delivered on the run loop, not inside the call
    fixture.pump();
    EXPECT_EQ(seen, (std::vector<Notification>{Notification::screenIsLocked}));
    EXPECT_EQ(*fixture.desktop->copyCurrentDictionary()->find(sessionScreenIsLockedKey), true);

    // Switching user posts sessionDidResignActive and marks the session as no longer on the
    // console.
    fixture.control(R"({"op":"switchUser"})");
    fixture.pump();
    EXPECT_EQ(seen.back(), Notification::sessionDidResignActive);
    EXPECT_EQ(*fixture.desktop->copyCurrentDictionary()->find(sessionOnConsoleKey), false);

    lockToken.reset();
    fixture.control(R"({"op":"lock"})");
    fixture.pump();
    // The lock observer is gone and the resign observer does not react to lock, so the count stays
    // at two.
    EXPECT_EQ(seen.size(), 2u);  // a removed observer hears nothing

    // The sessionDictionary fault replaces the dictionary with the given JSON as is, so a key can
    // carry a string where a bool is expected.
    fixture.control(
        R"({"op":"fault","name":"sessionDictionary","value":{"kCGSSessionOnConsoleKey":"yes"}})");
    EXPECT_EQ(*fixture.desktop->copyCurrentDictionary()->find(sessionOnConsoleKey), "yes");
    // An array value still yields a dictionary result, but one that is not an object; the session
    // unreadable fault yields no dictionary at all.
    fixture.control(R"({"op":"fault","name":"sessionDictionary","value":[1]})");
    EXPECT_FALSE(fixture.desktop->copyCurrentDictionary()->object());
    fixture.control(R"({"op":"fault","name":"session","value":"unreadable"})");
    EXPECT_FALSE(fixture.desktop->copyCurrentDictionary());
}

TEST(Workspace, OpenLaunchesWithoutActivatingAndCompletesLater) {
    DesktopFixture fixture(Scene::demo());
    auto path = fixture.desktop->urlForApplication("com.example.calendar");
    ASSERT_EQ(path, "/Applications/Calendar.app");
    // The display name is the last component of the application path.
    EXPECT_EQ(fixture.desktop->displayName(*path), "Calendar.app");
    EXPECT_FALSE(fixture.desktop->urlForApplication("com.example.missing"));

    std::optional<OpenResult> opened;
    fixture.desktop->openApplication(*path, OpenConfiguration{false, false},
                                     [&](OpenResult result) { opened = std::move(result); });
    EXPECT_FALSE(opened);
    fixture.pump();
    ASSERT_TRUE(opened && opened->application);
    EXPECT_EQ(opened->application->bundleIdentifier, "com.example.calendar");
    // Opening does not change the frontmost app; notes stays in front until calendar is activated
    // explicitly.
    EXPECT_EQ(fixture.desktop->frontmostApplication()->bundleIdentifier, "com.example.notes");
    pid_t pid = opened->application->processIdentifier;
    EXPECT_TRUE(fixture.desktop->runningApplication(pid));
    EXPECT_TRUE(fixture.desktop->activate(pid));
    EXPECT_EQ(fixture.desktop->frontmostApplication()->processIdentifier, pid);

    fixture.control(R"({"op":"quitApp","bundleId":"com.example.calendar"})");
    // A quit app can still be looked up by its pid, but it is marked terminated and can no longer
    // be activated.
    auto gone = fixture.desktop->runningApplication(pid);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->terminated);
    EXPECT_FALSE(fixture.desktop->activate(pid));

    // Each fault replaces the previous one: "error" completes with an error and no application,
    // "empty" completes with neither.
    for (const char* fault : {"error", "empty"}) {
        fixture.control(std::string(R"({"op":"fault","name":"open","value":")") + fault + "\"}");
        opened.reset();
        fixture.desktop->openApplication(*path, {},
                                         [&](OpenResult result) { opened = std::move(result); });
        fixture.pump();
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->application) << fault;
        EXPECT_EQ(opened->error.has_value(), std::string(fault) == "error");
    }
}

}  // namespace
}  // namespace mirl::platform::testing
