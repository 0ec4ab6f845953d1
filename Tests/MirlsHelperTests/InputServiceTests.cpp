/*
 * Tests InputService on a virtual desktop, with a listen-only session tap that records every
 * event. posted() drops physical events, which have sourcePID 0, and checks that each helper event
 * carries OwnerInputPolicy::eventTag. It then reduces each event to a Seen, so whole sequences can
 * be compared. The cases cover key-text parsing and how modifiers are pressed and released,
 * clicks, whole-pixel scrolling, drags and their interruption, release when events cannot be made,
 * telling the owner from the helper, the owner's stop key, and setting up monitoring when
 * permissions are missing or faults are set.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.hpp"
#include "Failures.hpp"
#include "InputService.hpp"
#include "OwnerInputPolicy.hpp"

namespace mirl::testing {
namespace {

namespace EventType = platform::EventType;

// One posted event as the tests compare it.
struct Seen {
    // For key events the location is left at zero, so key comparisons ignore where the pointer
    // happened to be.
    std::uint32_t type = 0;
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
    Point location;

    bool operator==(const Seen&) const = default;
};

// Lets googletest print a Seen in failure messages, with the flags shown in hex.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{type " << seen.type << ", key " << seen.keyCode << ", flags 0x" << std::hex
         << seen.flags << std::dec << ", at " << seen.location.x << "," << seen.location.y << "}";
}

class InputTest : public DesktopTest {
  public:
    // The recorder and the service were both made from the old desktop, so they are reset before
    // it is replaced. The counters are not reset here.
    void load(const std::string& scene) {
        recorder.reset();
        service.reset();
        DesktopTest::load(scene);
        service = std::make_unique<InputService>(desktop->events(), desktop->hotKeys(),
                                                 desktop->accessibility(), desktop->clock());
        service->onHuman = [this] { ++humans; };
        service->onStop = [this] { ++stops; };
        service->onMonitorLost = [this] { ++losses; };
        // Sees every event, posted and physical, as the owner's monitor would.
        recorder = desktop->createListenOnlyTap(
            platform::EventTapLocation::session, ~std::uint64_t{0},
            [this](const platform::Event& event) { seen.push_back(event); });
        // Scenes that withhold input monitoring or fail taps have no recorder.
        if (recorder) {
            // The tap is added to the run loop before it is enabled. Its mask of all ones asks for
            // every event type.
            recorder->addToRunLoop();
            recorder->setEnabled(true);
        }
    }
    // Loads the Notes scene with one empty text field. extra is added to the scene, for faults or
    // permissions.
    void loadNotes(const std::string& extra = "") {
        load(notesScene(R"({"id": "field", "role": "AXTextField", "value": "",
                            "frame": [20, 20, 200, 30]})",
                        "", extra));
    }
    // The events posted by the helper since the last call, as compared.
    std::vector<Seen> posted() {
        // Settling first lets events that are still in flight reach the recorder.
        settle();
        std::vector<Seen> out;
        for (const platform::Event& event : seen) {
            if (event.sourcePID == 0) {
                continue;  // physical
            }
            // Every event the helper posts must carry the helper's tag, which is how the owner's
            // monitor tells them apart.
            EXPECT_EQ(event.sourceUserData, OwnerInputPolicy::eventTag);
            out.push_back({event.type, event.keyCode, event.flags,
                           isKey(event.type) ? Point{} : event.location});
        }
        // Clearing means that each call reports only what was posted since the previous call.
        seen.clear();
        return out;
    }
    static bool isKey(std::uint32_t type) {
        return type == EventType::keyDown || type == EventType::keyUp;
    }
    static Seen keyDown(std::uint16_t code, std::uint64_t flags = 0) {
        return {EventType::keyDown, code, flags, {}};
    }
    static Seen keyUp(std::uint16_t code, std::uint64_t flags = 0) {
        return {EventType::keyUp, code, flags, {}};
    }
    static Seen mouse(std::uint32_t type, Point at) { return {type, 0, 0, at}; }

    // Every physical event happens at (300, 300). Settling lets the service's callbacks run before
    // the test checks the counters.
    void physical(std::uint32_t type, std::uint16_t keyCode = 0, std::uint64_t flags = 0) {
        platform::Event event;
        event.type = type;
        event.keyCode = keyCode;
        event.flags = flags;
        event.location = {300, 300};
        desktop->physicalEvent(event);
        settle();
    }

    std::unique_ptr<InputService> service;
    std::unique_ptr<platform::EventTap> recorder;
    std::vector<platform::Event> seen;
    // These count calls to onHuman, onStop and onMonitorLost.
    int humans = 0;
    int stops = 0;
    int losses = 0;
};

// Modifier flag values, the same ones KeyTables reports for each modifier.
constexpr std::uint64_t kCmd = 0x100000;
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kCtrl = 0x40000;
constexpr std::uint64_t kAlt = 0x80000;

// A plain key gives a down and an up with no flags. With modifiers, each modifier goes down with
// the flags gathered so far, the main key goes down and up with all of them, and the modifiers go
// up with no flags. For "Cmd + Shift + T", 55 is released before 56 whatever the order they were
// pressed in. Case, spaces and tabs around the parts are ignored.
TEST_F(InputTest, PostsEveryKeyAndModifierOfTheTables) {
    loadNotes();
    const struct {
        const char* text;
        std::vector<Seen> events;
    } kCases[] = {
        {"a", {keyDown(0), keyUp(0)}},
        {"Enter", {keyDown(36), keyUp(36)}},
        {"return", {keyDown(36), keyUp(36)}},
        {"delete", {keyDown(51), keyUp(51)}},
        {"forwarddelete", {keyDown(117), keyUp(117)}},
        {"esc", {keyDown(53), keyUp(53)}},
        {"f12", {keyDown(111), keyUp(111)}},
        {"`", {keyDown(50), keyUp(50)}},
        {"cmd+a", {keyDown(55, kCmd), keyDown(0, kCmd), keyUp(0, kCmd), keyUp(55)}},
        {"command+c", {keyDown(55, kCmd), keyDown(8, kCmd), keyUp(8, kCmd), keyUp(55)}},
        {"meta+v", {keyDown(55, kCmd), keyDown(9, kCmd), keyUp(9, kCmd), keyUp(55)}},
        {"shift+tab", {keyDown(56, kShift), keyDown(48, kShift), keyUp(48, kShift), keyUp(56)}},
        {"ctrl+left", {keyDown(59, kCtrl), keyDown(123, kCtrl), keyUp(123, kCtrl), keyUp(59)}},
        {"control+e", {keyDown(59, kCtrl), keyDown(14, kCtrl), keyUp(14, kCtrl), keyUp(59)}},
        {"alt+right", {keyDown(58, kAlt), keyDown(124, kAlt), keyUp(124, kAlt), keyUp(58)}},
        {"option+up", {keyDown(58, kAlt), keyDown(126, kAlt), keyUp(126, kAlt), keyUp(58)}},
        {"opt+down", {keyDown(58, kAlt), keyDown(125, kAlt), keyUp(125, kAlt), keyUp(58)}},
        // Flags accumulate in the order given; the modifiers are let go in
        // key-code order by the release.
        {"Cmd + Shift + T",
         {keyDown(55, kCmd), keyDown(56, kCmd | kShift), keyDown(17, kCmd | kShift),
          keyUp(17, kCmd | kShift), keyUp(55), keyUp(56)}},
        {"shift+cmd+t",
         {keyDown(56, kShift), keyDown(55, kCmd | kShift), keyDown(17, kCmd | kShift),
          keyUp(17, kCmd | kShift), keyUp(55), keyUp(56)}},
        {"\tCMD\t+\tQ\t", {keyDown(55, kCmd), keyDown(12, kCmd), keyUp(12, kCmd), keyUp(55)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        service->key(c.text);
        EXPECT_EQ(posted(), c.events);
    }
}

// An empty part, or an unknown first modifier, fails before anything is pressed. When parsing
// fails later, the modifiers already pressed are released again, as in "cmd+hyper+a" and
// "cmd+shift+nope". Protected combinations are refused before any key goes down.
TEST_F(InputTest, RefusesBadKeyTextsWithoutLeavingAModifierDown) {
    loadNotes();
    const struct {
        const char* text;
        HelperFailure expected;
        std::vector<Seen> events;
    } kCases[] = {
        {"cmd+", failure::invalidKeyShape, {}},
        {"cmd++", failure::invalidKeyShape, {}},
        {"", failure::invalidKeyShape, {}},
        {"hyper+a", failure::unknownModifier, {}},
        {"cmd+hyper+a", failure::unknownModifier, {keyDown(55, kCmd), keyUp(55)}},
        {"cmd+shift+nope",
         failure::unsupportedKey,
         {keyDown(55, kCmd), keyDown(56, kCmd | kShift), keyUp(55), keyUp(56)}},
        {"cmd+shift+q", failure::protectedKey, {}},
        {"ctrl+alt+cmd+.", failure::protectedKey, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_FAILURE(service->key(c.text), c.expected);
        EXPECT_EQ(posted(), c.events);
    }
}

TEST_F(InputTest, ClicksWithEitherButtonAndNothingElse) {
    loadNotes();
    // A click is a button down and a button up at the same point, with nothing in between.
    service->click({150, 130}, "left");
    EXPECT_EQ(posted(), (std::vector<Seen>{mouse(EventType::leftMouseDown, {150, 130}),
                                           mouse(EventType::leftMouseUp, {150, 130})}));
    service->click({160, 140}, "right");
    EXPECT_EQ(posted(), (std::vector<Seen>{mouse(EventType::rightMouseDown, {160, 140}),
                                           mouse(EventType::rightMouseUp, {160, 140})}));
    // Button names are exact: "middle" and the capitalised "Left" are both refused, and nothing is
    // posted.
    EXPECT_FAILURE(service->click({150, 130}, "middle"), failure::invalidButton);
    EXPECT_FAILURE(service->click({150, 130}, "Left"), failure::invalidButton);
    EXPECT_TRUE(posted().empty());
    // The owner's own monitor ignores all of it.
    EXPECT_EQ(humans, 0);
}

// deltaY goes to wheel1 and deltaX to wheel2, cut toward zero: 10.9 gives 10 and −3.7 gives −3.
// ±2000 is accepted, while 2000.5 is refused with nothing posted.
TEST_F(InputTest, ScrollsByWholePixels) {
    loadNotes();
    const struct {
        double deltaX;
        double deltaY;
        std::int32_t wheel1;
        std::int32_t wheel2;
    } kCases[] = {{0, 10.9, 10, 0}, {-3.7, -10.9, -10, -3}, {2000, -2000, -2000, 2000}};
    for (const auto& c : kCases) {
        service->scroll(c.deltaX, c.deltaY, {200, 200});
        settle();
        // Each call must post exactly one pixel-unit wheel event at the given point.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].type, EventType::scrollWheel);
        EXPECT_EQ(seen[0].wheel1, c.wheel1);
        EXPECT_EQ(seen[0].wheel2, c.wheel2);
        EXPECT_EQ(seen[0].location, (Point{200, 200}));
        EXPECT_EQ(seen[0].scrollUnit, platform::ScrollUnit::pixel);
        seen.clear();
    }
    EXPECT_FAILURE(service->scroll(0, 2000.5, {200, 200}), failure::invalidScroll);
    EXPECT_TRUE(posted().empty());
}

// 12 steps from (100, 100) to (220, 340) move by (10, 20) each. That gives 14 events: a down, 12
// drags and an up. The check runs 13 times, once before the down and once before each step.
TEST_F(InputTest, DragsInTwelveStepsAndLetsGoWhenInterrupted) {
    loadNotes();
    int checks = 0;
    run(service->drag({100, 100}, {220, 340}, [&] { return ++checks > 0; }));
    std::vector<Seen> events = posted();
    ASSERT_EQ(events.size(), 14u);
    EXPECT_EQ(events.front(), mouse(EventType::leftMouseDown, {100, 100}));
    EXPECT_EQ(events[1], mouse(EventType::leftMouseDragged, {110, 120}));
    EXPECT_EQ(events[12], mouse(EventType::leftMouseDragged, {220, 340}));
    EXPECT_EQ(events.back(), mouse(EventType::leftMouseUp, {220, 340}));
    EXPECT_EQ(checks, 13);

    // The check fails after the third step.
    checks = 0;
    // The check passes 4 times: before the down and before steps one to three. The 5th call fails,
    // so the button comes up at (130, 160), where the third step ended.
    EXPECT_EQ(failureOfTask(service->drag({100, 100}, {220, 340}, [&] { return ++checks <= 4; })),
              failure::humanDuringDrag);
    EXPECT_EQ(posted(), (std::vector<Seen>{mouse(EventType::leftMouseDown, {100, 100}),
                                           mouse(EventType::leftMouseDragged, {110, 120}),
                                           mouse(EventType::leftMouseDragged, {120, 140}),
                                           mouse(EventType::leftMouseDragged, {130, 160}),
                                           mouse(EventType::leftMouseUp, {130, 160})}));

    // Refused before it starts: still one mouse-up where it would have begun.
    EXPECT_EQ(failureOfTask(service->drag({100, 100}, {220, 340}, [] { return false; })),
              failure::humanBeforeDrag);
    EXPECT_EQ(posted(), (std::vector<Seen>{mouse(EventType::leftMouseUp, {100, 100})}));
}

TEST_F(InputTest, ReleasesEverythingWhenEventsCannotBeMade) {
    // The third event cannot be made: Command and Shift are down by then.
    loadNotes(R"(, "faults": {"eventCreation": 2})");
    // After Command and Shift go down, the third event cannot be made. No key-up appears, because
    // releasing also needs new events and those keep failing.
    EXPECT_FAILURE(service->key("cmd+shift+t"), failure::inputEvent);
    EXPECT_EQ(posted(), (std::vector<Seen>{keyDown(55, kCmd), keyDown(56, kCmd | kShift)}));
    // Nothing can be made any more, so nothing is left to release either.
    service->releaseInput();
    EXPECT_TRUE(posted().empty());
}

// The helper's own click and key are ignored by the monitor and leave the idle time as it was.
// Only the owner's key after the clock moves one second counts.
TEST_F(InputTest, TellsTheOwnerFromItsOwnEvents) {
    loadNotes();
    service->ensureMonitoring();
    ASSERT_TRUE(service->monitoring());
    const double before = service->lastPhysicalInputMs();
    service->click({150, 130}, "left");
    service->key("a");
    settle();
    EXPECT_EQ(humans, 0);
    EXPECT_EQ(service->lastPhysicalInputMs(), before);

    desktop->advanceClock(1);
    physical(EventType::keyDown, 0);
    EXPECT_EQ(humans, 1);
    EXPECT_GT(service->lastPhysicalInputMs(), before);
    physical(EventType::keyUp, 0);  // not monitored
    EXPECT_EQ(humans, 1);
}

// Motion is ignored for 750 ms. At 100 ms a move still updates the idle time but does not claim
// control, while a click claims it at once. By 800 ms the window has passed, so a move counts
// again.
TEST_F(InputTest, IgnoresPointerMotionRightAfterAHandBack) {
    loadNotes();
    service->ensureMonitoring();
    service->suppressMotionUntilMs = desktop->clock().uptimeMs() + 750;
    desktop->advanceClock(0.1);
    const double before = service->lastPhysicalInputMs();
    physical(EventType::mouseMoved);
    EXPECT_EQ(humans, 0);
    EXPECT_GT(service->lastPhysicalInputMs(), before) << "the idle clock still moves";
    physical(EventType::leftMouseDown);
    EXPECT_EQ(humans, 1) << "a click claims control at once";
    desktop->advanceClock(0.7);
    physical(EventType::mouseMoved);
    EXPECT_EQ(humans, 2);
}

// Key code 47 with Control, Option and Command, Shift allowed as well, stops the helper. Without
// Control it is just owner input. Each case reloads the scene so the counters start fresh. At
// least one stop is expected.
TEST_F(InputTest, StopsOnTheOwnersHotKey) {
    const struct {
        const char* name;
        std::uint64_t flags;
        int stops;
    } kCases[] = {
        {"control, option, command", kCtrl | kAlt | kCmd, 1},
        {"with shift as well", kCtrl | kAlt | kCmd | kShift, 1},
        {"without control", kAlt | kCmd, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        loadNotes();
        service->ensureMonitoring();
        stops = 0;
        humans = 0;
        physical(EventType::keyDown, 47, c.flags);
        EXPECT_GE(stops, c.stops);
        EXPECT_EQ(humans > 0, c.stops == 0);
    }
}

// Only the matching signature together with id 1 stops the helper. Another id, another signature,
// or no fields at all are ignored.
TEST_F(InputTest, AnswersOnlyItsOwnHotKey) {
    loadNotes();
    const struct {
        const char* name;
        JSONValue::Object event;
        int stops;
    } kCases[] = {
        {"the stop key", {{"signature", 0x4D726C53}, {"id", 1}}, 1},
        {"another number", {{"signature", 0x4D726C53}, {"id", 2}}, 0},
        {"another signature", {{"signature", 0x41424344}, {"id", 1}}, 0},
        {"no readable identifier", {}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        stops = 0;
        JSONValue::Object request = c.event;
        request.emplace("op", "hotKeyEvent");
        control(request);
        EXPECT_EQ(stops, c.stops);
    }
}

// A tap disabled by timeout is reported once through onMonitorLost, and ensureMonitoring does not
// bring it back.
TEST_F(InputTest, ReportsALostMonitor) {
    loadNotes();
    service->ensureMonitoring();
    ASSERT_TRUE(service->monitoring());
    control({{"op", "disableTap"}, {"reason", "timeout"}});
    EXPECT_EQ(losses, 1);
    EXPECT_FALSE(service->monitoring());
    service->ensureMonitoring();
    EXPECT_FALSE(service->monitoring()) << "a disabled tap stays disabled";
}

// Monitoring starts only once input monitoring is granted. A failed hot key, hot-key handler or
// tap each leaves it off.
TEST_F(InputTest, WaitsForPermissionsBeforeWatching) {
    loadNotes(R"(, "permissions": {"inputMonitoring": false})");
    service->ensureMonitoring();
    EXPECT_FALSE(service->monitoring());
    control({{"op", "permission"}, {"name", "inputMonitoring"}, {"granted", true}});
    service->ensureMonitoring();
    EXPECT_TRUE(service->monitoring());

    loadNotes(R"(, "faults": {"hotKey": "fail"})");
    service->ensureMonitoring();
    EXPECT_FALSE(service->monitoring());
    loadNotes(R"(, "faults": {"hotKeyHandler": "fail"})");
    service->ensureMonitoring();
    EXPECT_FALSE(service->monitoring());
    loadNotes(R"(, "faults": {"tap": "fail"})");
    service->ensureMonitoring();
    EXPECT_FALSE(service->monitoring());
}

}  // namespace
}  // namespace mirl::testing
