/*
 * Tests NativeComputerDriver directly on virtual desktop scenes. DriverTest builds a new driver
 * whenever a scene is loaded. observe runs an observation for the Notes session, perform runs an
 * action against a frame, and performFails catches the HelperFailure instead. The cases cover
 * image sizing and window-id checks, blacking out secure fields in the PNG, including a field that
 * moves during capture, how references last across observations, clicking by press or by pointer,
 * refusing pointer input near secure fields, the default scroll point, typing in chunks, focus
 * checks, the order of preconditions, opening apps, and small queries.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "DesktopFixture.hpp"
#include "Failures.hpp"
#include "NativeComputerDriver.hpp"
#include "PNGDecoding.hpp"

namespace mirl::testing {
namespace {

namespace EventType = platform::EventType;

// A title field, a secure password field, a Save button that can be pressed, and a Share button
// marked not pressable. Each button's label shows its press count.
const std::string kForm = R"json(
  {"id": "title-field", "role": "AXTextField", "description": "Title", "value": "",
   "frame": [20, 20, 200, 30]},
  {"id": "password", "role": "AXTextField", "subrole": "AXSecureTextField",
   "description": "Password", "value": "", "frame": [20, 60, 200, 30]},
  {"id": "save", "role": "AXButton", "title": "Save ({count})", "action": "count",
   "frame": [20, 140, 100, 30]},
  {"id": "share", "role": "AXButton", "title": "Share ({count})", "action": "count",
   "pressable": false, "frame": [140, 140, 100, 30]})json";

// Only sessionId and bundleId are set, and those are all the driver is given here.
Session notesSession() {
    Session session;
    session.sessionId = "s1";
    session.bundleId = kNotes;
    return session;
}

class DriverTest : public DesktopTest {
  public:
    // The driver is built on the desktop, so it is reset before the desktop is replaced.
    void load(const std::string& scene) {
        driver.reset();
        DesktopTest::load(scene);
        driver = std::make_unique<NativeComputerDriver>(*desktop);
    }
    void loadForm(const std::string& extra = "") { load(notesScene(kForm, "", extra)); }
    void loadDemo() {
        driver.reset();
        DesktopTest::loadDemo();
        driver = std::make_unique<NativeComputerDriver>(*desktop);
    }

    // image asks for the PNG, and viewer marks an observation made for a viewer rather than the
    // agent.
    Observation observe(JSONValue::Object params = {}, bool image = true, bool viewer = false) {
        return run(driver->observe(notesSession(), std::move(params), image, viewer));
    }
    // The owner clicks into the title field, so that keyboard focus is safe.
    void focusTitle() {
        // The window sits at (100, 100), so the title field covers x 120 to 320 and y 120 to 150,
        // and (200, 135) falls inside it.
        control({{"op", "mouse"}, {"action", "click"}, {"x", 200}, {"y", 135}, {"button", "left"}});
        postedEvents();
    }
    // isCurrent is asked whether the session still holds control. By default it always says yes.
    JSONValue perform(
        const std::string& method, const Frame& frame, JSONValue::Object params,
        std::function<bool()> isCurrent = [] { return true; }) {
        return run(driver->perform(method, notesSession(), frame, std::move(params),
                                   std::move(isCurrent)));
    }
    std::optional<HelperFailure> performFails(
        const std::string& method, std::optional<Frame> frame, JSONValue::Object params,
        std::function<bool()> isCurrent = [] { return true; }) {
        return failureOfTask(driver->perform(method, notesSession(), std::move(frame),
                                             std::move(params), std::move(isCurrent)));
    }
    // Returns the first match, or an empty string when no element has the label.
    static std::string refOf(const Observation& observation, const std::string& label) {
        for (const JSONValue& element : *observation.result.find("elements")->array()) {
            if (*element.find("label") == JSONValue(label)) {
                return *element.find("ref")->string();
            }
        }
        return {};
    }
    // The posted events of one type.
    std::vector<JSONValue> postedOfType(std::uint32_t type) {
        std::vector<JSONValue> out;
        for (const JSONValue& event : postedEvents()) {
            if (*event.find("type") == JSONValue(static_cast<double>(type))) {
                out.push_back(event);
            }
        }
        return out;
    }

    std::unique_ptr<NativeComputerDriver> driver;
};

// At twice the point size, 500×300 points give 1000×600 pixels. 800×500 points would be 1600 wide,
// so they are scaled to 1280×800. maxWidth 320 turns 1000×500 into 320×160. maxWidth given as a
// string is ignored, while 319 and 1568.5 are refused. 100×1000 points give 200×2000, but 100×3000
// fails on its aspect. Window ids of 0, −1, 1.5 and 2^32 are invalid, and 2^32 − 1 is valid but
// matches no window.
TEST_F(DriverTest, SizesTheObservation) {
    const struct {
        const char* name;
        const char* frame;
        JSONValue::Object params;
        std::int64_t width;
        std::int64_t height;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"500 points wide", "[100, 100, 500, 300]", {}, 1000, 600, std::nullopt},
        {"800 points wide", "[100, 100, 800, 500]", {}, 1280, 800, std::nullopt},
        {"maxWidth 320", "[100, 100, 1000, 500]", {{"maxWidth", 320}}, 320, 160, std::nullopt},
        {"maxWidth as a string",
         "[100, 100, 800, 500]",
         {{"maxWidth", "320"}},
         1280,
         800,
         std::nullopt},
        {"maxWidth 1568.5",
         "[100, 100, 800, 500]",
         {{"maxWidth", 1568.5}},
         0,
         0,
         failure::invalidMaxWidth},
        {"maxWidth 319",
         "[100, 100, 800, 500]",
         {{"maxWidth", 319}},
         0,
         0,
         failure::invalidMaxWidth},
        {"tall", "[100, 0, 100, 1000]", {}, 200, 2000, std::nullopt},
        {"too tall", "[100, 0, 100, 3000]", {}, 0, 0, failure::captureAspect},
        {"window 0", "[100, 100, 500, 300]", {{"windowId", 0}}, 0, 0, failure::invalidWindowId},
        {"window -1", "[100, 100, 500, 300]", {{"windowId", -1}}, 0, 0, failure::invalidWindowId},
        {"window 1.5", "[100, 100, 500, 300]", {{"windowId", 1.5}}, 0, 0, failure::invalidWindowId},
        {"window 2^32",
         "[100, 100, 500, 300]",
         {{"windowId", 4294967296.0}},
         0,
         0,
         failure::invalidWindowId},
        {"window 2^32 - 1",
         "[100, 100, 500, 300]",
         {{"windowId", 4294967295.0}},
         0,
         0,
         failure::windowMissing},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string scene =
            notesScene(R"({"role": "AXButton", "title": "b", "frame": [1, 1, 9, 9]})");
        // Replaces the scene's default frame text, which is exactly 20 characters long, with the
        // frame of the case.
        scene.replace(scene.find("[100, 100, 400, 300]"), 20, c.frame);
        load(scene);
        std::optional<Observation> observation;
        // No image is requested, but its size is still reported.
        EXPECT_EQ(failureOf([&] { observation = observe(c.params, false); }), c.expected);
        if (!c.expected) {
            EXPECT_EQ(observation->frame.width, c.width);
            EXPECT_EQ(observation->frame.height, c.height);
            EXPECT_EQ(*observation->result.find("imageWidth"), JSONValue(c.width));
            EXPECT_EQ(*observation->result.find("imageHeight"), JSONValue(c.height));
        }
    }
}

TEST_F(DriverTest, ObservesTheDemoWindowWithItsSecretsBlackedOut) {
    loadDemo();
    Observation observation = observe();
    const JSONValue& result = observation.result;
    EXPECT_EQ(observation.frame.width, 1280);
    EXPECT_EQ(observation.frame.height, 800);
    EXPECT_EQ(observation.frame.windowId, 101u);
    EXPECT_EQ(observation.frame.pid, 1001);
    EXPECT_EQ(observation.frame.bounds, (Rect{160, 120, 640, 400}));
    // The frame id is 36 characters long and contains none of the letters a to f.
    EXPECT_EQ(observation.frame.id.size(), 36u);
    EXPECT_EQ(observation.frame.id.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(*result.find("frameId"), JSONValue(observation.frame.id));
    EXPECT_EQ(*result.find("mimeType"), JSONValue("image/png"));
    EXPECT_EQ(*result.find("windowId"), JSONValue(101));
    EXPECT_EQ(
        *result.find("bounds"),
        JSONValue(JSONValue::Object{{"x", 160}, {"y", 120}, {"width", 640}, {"height", 400}}));
    std::string png = fromBase64(*result.find("imageBase64")->string());
    keepPNG(png, "observation-demo.png");
    std::optional<DecodedImage> image = decodePNG(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1280);
    EXPECT_EQ(image->height, 800);
    // The password field sits at (24, 126, 340, 28) in the window: pixels
    // (48, 252) to (728, 308), black with a 3-pixel border.
    EXPECT_TRUE(image->isBlack(400, 280));
    EXPECT_TRUE(image->isBlack(46, 250));
    EXPECT_FALSE(image->isBlack(400, 246));
    EXPECT_FALSE(image->isBlack(400, 314));
    EXPECT_NE(refOf(observation, "Secure field (owner only)"), "");
    // After an agent observation, the driver's reference generation is that frame's id.
    EXPECT_EQ(driver->accessibility().generation(), observation.frame.id);
}

// Reports every secure element 100 points lower from the second tree read
// on, as if the field moved while the picture was taken.
class MovingSecureField : public ForwardingAccessibility {
  public:
    using ForwardingAccessibility::ForwardingAccessibility;

    // Each read of the windows attribute counts as a tree read. From the second one on, the
    // position of an element whose subrole is secure is reported 100 points lower, while every
    // other answer passes through unchanged.
    platform::AXResult copyAttributeValue(const platform::AXElement& element,
                                          std::string_view attribute) override {
        if (attribute == platform::ax::windows) {
            ++reads_;
        }
        platform::AXResult result = inner_.copyAttributeValue(element, attribute);
        if (attribute == platform::ax::position && reads_ >= 2 && result.point()) {
            platform::AXResult subrole = inner_.copyAttributeValue(element, platform::ax::subrole);
            if (subrole.string() && *subrole.string() == platform::ax::secureTextFieldRole) {
                Point moved = *result.point();
                moved.y += 100;
                result.value = moved;
            }
        }
        return result;
    }

  private:
    // Atomic because the driver may read the tree on a thread other than the test's.
    std::atomic<int> reads_{0};
};

using MovingDesktop = DesktopWithAccessibility<MovingSecureField>;

// The field's window rectangle (20, 60, 200, 30) covers pixel rows 120 to 180, and its moved copy
// covers 320 to 380. The rows between stay clear. The recorded region (120, 260) is the moved
// place on screen: the window origin plus (20, 160).
TEST_F(DriverTest, BlacksOutASecureFieldWhereItWasAndWhereItWent) {
    loadForm();
    MovingDesktop moving(*desktop);
    NativeComputerDriver movingDriver(moving);
    Observation observation = run(movingDriver.observe(notesSession(), {}, true, false));
    std::string png = fromBase64(*observation.result.find("imageBase64")->string());
    keepPNG(png, "observation-moved-secure-field.png");
    std::optional<DecodedImage> image = decodePNG(png);
    ASSERT_TRUE(image);
    // The field is (20, 60, 200, 30) in the window, later reported 100 points lower.
    EXPECT_TRUE(image->isBlack(200, 150));
    EXPECT_TRUE(image->isBlack(200, 350));
    EXPECT_FALSE(image->isBlack(200, 250));
    EXPECT_EQ(movingDriver.accessibility().secureRegions(),
              (std::vector<Rect>{{120, 260, 200, 30}}));
}

// A viewer observation leaves the agent's generation in place. Once a newer agent observation
// exists, acting on the older frame fails with staleRefReadAgain.
TEST_F(DriverTest, KeepsReferencesAcrossViewerObservations) {
    loadForm();
    Observation agent = observe({}, false);
    Observation viewer = observe({}, true, true);
    EXPECT_EQ(driver->accessibility().generation(), agent.frame.id);
    focusTitle();
    EXPECT_EQ(perform("click", agent.frame, {{"ref", refOf(agent, "Save (0)")}}),
              JSONValue(JSONValue::Object{{"performed", true}}));
    Observation next = observe({}, false);
    EXPECT_EQ(performFails("click", agent.frame, {{"ref", refOf(agent, "Save (1)")}}),
              failure::staleRefReadAgain);
    EXPECT_EQ(perform("click", next.frame, {{"ref", refOf(next, "Save (1)")}}),
              JSONValue(JSONValue::Object{{"performed", true}}));
    EXPECT_EQ(elementState("save"), JSONValue("Save (2)"));
}

// Neither a screenshot that throws nor one that comes back empty replaces the earlier generation
// or its secure region, (100, 100) plus (20, 60).
TEST_F(DriverTest, AFailedObservationLeavesTheReferencesAsTheyWere) {
    loadForm();
    Observation agent = observe({}, false);
    control({{"op", "fault"}, {"name", "screenshot"}, {"value", "error"}});
    EXPECT_THROW(observe(), platform::PlatformError);
    control({{"op", "fault"}, {"name", "screenshot"}, {"value", "empty"}});
    EXPECT_EQ(failureOf([&] { observe(); }), failure::captureNoResult);
    EXPECT_EQ(driver->accessibility().generation(), agent.frame.id);
    EXPECT_EQ(driver->accessibility().secureRegions(), (std::vector<Rect>{{120, 160, 200, 30}}));
}

// Save is pressed through accessibility and posts no pointer events. Share cannot be pressed, so
// the pointer clicks its centre. A right click always uses the pointer.
TEST_F(DriverTest, ClicksByReferenceWithAPressOrThePointer) {
    loadForm();
    focusTitle();
    Observation observation = observe({}, false);
    perform("click", observation.frame, {{"ref", refOf(observation, "Save (0)")}});
    EXPECT_EQ(elementState("save"), JSONValue("Save (1)"));
    EXPECT_TRUE(postedOfType(EventType::leftMouseDown).empty())
        << "a press posts no pointer events";

    // "Share" has no press action: the pointer clicks its centre instead.
    observation = observe({}, false);
    perform("click", observation.frame, {{"ref", refOf(observation, "Share (0)")}});
    EXPECT_EQ(elementState("share"), JSONValue("Share (1)"));

    observation = observe({}, false);
    perform("click", observation.frame,
            {{"ref", refOf(observation, "Save (1)")}, {"button", "right"}});
    std::vector<JSONValue> rights = postedOfType(EventType::rightMouseDown);
    ASSERT_EQ(rights.size(), 1u);
}

// The window is 400 points and observed at 800 pixels wide, so coordinates are doubled. The field
// covers window rows 60 to 90. Points 3 away are refused and points 5 away are allowed, so the
// guard margin lies between the two. x 200 pixels is 100 points, inside the field's width. A drag
// that ends at the same point is judged the same way.
TEST_F(DriverTest, RefusesPointerInputNearSecureFields) {
    loadForm();
    focusTitle();
    // The password field spans (120, 160) to (320, 190) in points; the
    // window is 400 points wide, observed 800 pixels wide.
    const struct {
        const char* name;
        double y;  // points, in the window
        bool refused;
    } kCases[] = {
        {"inside", 75, true},         {"3 points above", 57, true},  {"5 points above", 55, false},
        {"3 points below", 93, true}, {"5 points below", 95, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Observation observation = observe({}, false);
        JSONValue::Object click{{"x", 200}, {"y", c.y * 2}};
        auto error = performFails("click", observation.frame, click);
        EXPECT_EQ(error, c.refused ? std::optional<HelperFailure>(failure::ownerSecureField)
                                   : std::nullopt);
        observation = observe({}, false);
        JSONValue::Object drag{{"fromX", 600}, {"fromY", 500}, {"toX", 200}, {"toY", c.y * 2}};
        error = performFails("drag", observation.frame, drag);
        EXPECT_EQ(error, c.refused ? std::optional<HelperFailure>(failure::ownerSecureField)
                                   : std::nullopt);
        // Throws away this case's events before the next case.
        postedEvents();
    }
}

TEST_F(DriverTest, ScrollsAtTheWindowCentreByDefault) {
    loadForm();
    focusTitle();
    Observation observation = observe({}, false);
    // With no x and y given, the scroll lands at the window centre: (100 + 200, 100 + 150) = (300,
    // 250). A fractional deltaY is accepted.
    perform("scroll", observation.frame, {{"deltaY", -30.5}});
    std::vector<JSONValue> scrolls = postedOfType(EventType::scrollWheel);
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(*scrolls[0].find("x"), JSONValue(300));
    EXPECT_EQ(*scrolls[0].find("y"), JSONValue(250));
    observation = observe({}, false);
    // A scroll without deltaY is refused with the name of the missing parameter.
    EXPECT_EQ(performFails("scroll", observation.frame, {}), failure::invalidParam("deltaY"));
}

TEST_F(DriverTest, TypesInPacedChunksIntoTheFocusedField) {
    loadForm();
    focusTitle();
    Observation observation = observe({}, false);
    // 70 units are typed as chunks of 32, 32 and 6, each a key down and up on key code 0 with no
    // flags and the text in its unicode field.
    const std::string text(70, 'x');
    perform("type", observation.frame, {{"text", text}});
    EXPECT_EQ(elementState("title-field"), JSONValue(text));
    // Three key pairs of 32, 32 and 6 units, each down followed by its up.
    JSONValue::Array events = postedEvents();
    ASSERT_EQ(events.size(), 6u);
    const std::size_t units[] = {32, 32, 6};
    for (std::size_t pair = 0; pair < 3; ++pair) {
        const JSONValue& down = events[2 * pair];
        const JSONValue& up = events[2 * pair + 1];
        EXPECT_EQ(*down.find("type"), JSONValue(static_cast<double>(EventType::keyDown)));
        EXPECT_EQ(*up.find("type"), JSONValue(static_cast<double>(EventType::keyUp)));
        EXPECT_EQ(*down.find("unicode"), JSONValue(std::string(units[pair], 'x')));
        EXPECT_EQ(*down.find("keyCode"), JSONValue(0));
        EXPECT_EQ(*down.find("flags"), JSONValue(0));
    }

    // Control ends after the first chunk: the rest is never typed.
    observation = observe({}, false);
    int checks = 0;
    // The check passes twice and then fails, so only the first 32-unit chunk arrives before typing
    // stops.
    auto error = performFails("type", observation.frame, {{"text", std::string(70, 'y')}},
                              [&] { return ++checks <= 2; });
    EXPECT_EQ(error, failure::humanDuringTyping);
    EXPECT_EQ(elementState("title-field"), JSONValue(text + std::string(32, 'y')));
}

TEST_F(DriverTest, RefusesToTypeIntoSecureOrUnknownFocus) {
    loadForm();
    Observation observation = observe({}, false);
    // No field has focus yet, so typing is refused until the owner has chosen one.
    EXPECT_EQ(performFails("type", observation.frame, {{"text", "a"}}),
              failure::ownerFocusUnverified);
    // The owner clicks into the password field.
    control({{"op", "mouse"}, {"action", "click"}, {"x", 200}, {"y", 175}, {"button", "left"}});
    observation = observe({}, false);
    EXPECT_EQ(performFails("type", observation.frame, {{"text", "a"}}),
              failure::ownerPasswordField);
    // With the owner's focus in the password field, both type and key are refused, and no key goes
    // down.
    EXPECT_EQ(performFails("key", observation.frame, {{"key", "a"}}), failure::ownerPasswordField);
    EXPECT_TRUE(postedOfType(EventType::keyDown).empty());

    // A button cannot take keyboard focus.
    focusTitle();
    observation = observe({}, false);
    // Focusing a button fails in the accessibility layer before anything is typed.
    EXPECT_EQ(performFails("type", observation.frame,
                           {{"text", "a"}, {"ref", refOf(observation, "Save (0)")}}),
              failure::axFocusFailed);
}

TEST_F(DriverTest, ChecksEveryPreconditionBeforeActing) {
    loadForm();
    focusTitle();
    Observation observation = observe({}, false);
    // The checks in order: no frame gives observeFirst, a lost lease gives humanHasControl, an
    // unknown method gives unknownInput, and a check that passes once and then fails gives
    // inputInterrupted.
    EXPECT_EQ(performFails("click", std::nullopt, {{"x", 1}, {"y", 1}}), failure::observeFirst);
    EXPECT_EQ(performFails("click", observation.frame, {{"x", 1}, {"y", 1}}, [] { return false; }),
              failure::humanHasControl);
    EXPECT_EQ(performFails("hover", observation.frame, {}), failure::unknownInput);
    int checks = 0;
    EXPECT_EQ(performFails("key", observation.frame, {{"key", "a"}}, [&] { return ++checks < 2; }),
              failure::inputInterrupted);
    control({{"op", "lock"}});
    // A locked screen refuses both acting and observing.
    EXPECT_EQ(performFails("click", observation.frame, {{"x", 1}, {"y", 1}}), failure::ownerUnlock);
    EXPECT_EQ(failureOfTask(driver->observe(notesSession(), {}, true, false)),
              failure::ownerUnlock);
}

TEST_F(DriverTest, OpensOnlyTheApprovedApp) {
    loadForm();
    Session calendar = notesSession();
    calendar.bundleId = "com.example.calendar";
    // open_app opens the session's own bundle, with no frame needed, and returns its bundle id and
    // pid.
    JSONValue opened =
        run(driver->perform("open_app", calendar, std::nullopt, {}, [] { return true; }));
    EXPECT_EQ(*opened.find("bundleId"), JSONValue("com.example.calendar"));
    EXPECT_TRUE(opened.find("pid")->number());

    Session ghost = notesSession();
    ghost.bundleId = "com.example.ghost";
    EXPECT_EQ(
        failureOfTask(driver->perform("open_app", ghost, std::nullopt, {}, [] { return true; })),
        failure::appMissing);

    const struct {
        const char* fault;
        std::optional<HelperFailure> expected;
    } kCases[] = {{R"("open": "empty")", failure::appFocus},
                  {R"("activate": "fail")", failure::appFocus}};
    // An open that returns nothing and an activation that fails both end as appFocus. An open that
    // raises an error throws PlatformError instead.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fault);
        loadForm(std::string(R"(, "faults": {)") + c.fault + "}");
        EXPECT_EQ(failureOfTask(driver->perform("open_app", notesSession(), std::nullopt, {},
                                                [] { return true; })),
                  c.expected);
    }
    loadForm(R"(, "faults": {"open": "error"})");
    EXPECT_THROW(
        run(driver->perform("open_app", notesSession(), std::nullopt, {}, [] { return true; })),
        platform::PlatformError);
}

TEST_F(DriverTest, AnswersTheSmallQuestions) {
    loadForm();
    EXPECT_EQ(driver->appName(kNotes), "Notes");
    // An unknown bundle id is returned as its own name.
    EXPECT_EQ(driver->appName("com.example.ghost"), "com.example.ghost");
    EXPECT_EQ(driver->permissions(), (Permissions{true, true, true}));
    EXPECT_FALSE(driver->screenLocked());
    desktop->advanceClock(2);
    // The idle time follows the desktop clock, so two seconds give at least 2000 ms.
    EXPECT_GE(driver->idleMs().value_or(0), 2000);
    EXPECT_FAILURE(driver->requestPermission("camera"), failure::unknownPermission);
    driver->ownerHandedBack();
    // The desktop's uptime keeps moving in real time as well.
    EXPECT_NEAR(driver->input().suppressMotionUntilMs, desktop->clock().uptimeMs() + 750, 100);

    JSONValue windows = run(driver->windows(kNotes));
    const JSONValue::Array& list = *windows.find("windows")->array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0],
              JSONValue(JSONValue::Object{
                  {"windowId", 101},
                  {"pid", 1001},
                  {"bundleId", kNotes},
                  {"title", "Quick Note"},
                  {"bounds",
                   JSONValue::Object{{"x", 100}, {"y", 100}, {"width", 400}, {"height", 300}}}}));
    // A protected app's windows are refused.
    EXPECT_EQ(failureOfTask(driver->windows("com.1password.app")), failure::protectedApp);

    control({{"op", "disableTap"}, {"reason", "userInput"}});
    // Disabling the tap clears the third permission flag, and a scene without screen recording
    // clears the second.
    EXPECT_EQ(driver->permissions(), (Permissions{true, true, false}));
    loadForm(R"(, "permissions": {"screenRecording": false})");
    EXPECT_EQ(driver->permissions(), (Permissions{true, false, true}));
}

}  // namespace
}  // namespace mirl::testing
