// The overlay controller on the virtual desktop: the visual state table, the
// done timer, dismissal and its generation guard, windows per screen, the
// pill's place, reduce motion, occlusion and the owner's buttons.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "OverlayBridge.hpp"
#include "OverlayFixture.hpp"
#include "OverlayIndicatorAdapter.hpp"
#include "OverlayStyles.hpp"
#include "PillButton.hpp"
#include "Text.hpp"

namespace mirl::overlay {
namespace {

using Visual = ControlOverlayVisual;

// The steps run in order on one overlay, so each expected visual follows from the call before it.
// presented() must be true exactly when the visual is not hidden. A session with no name and an
// unknown bundle falls back to "Your Mirl" and drops the app suffix.
TEST_F(OverlayFixture, IndicatorCallsMapToVisuals) {
    struct Step {
        const char* what;
        std::function<void(ControlOverlay&)> call;
        Visual expected;
    } kSteps[] = {
        {"show", [](ControlOverlay& o) { o.show(session()); },
         Visual::botActing("Mira", "is using your Mac \u00B7 Notes")},
        {"human", [](ControlOverlay& o) { o.update(ControlState::human, std::nullopt); },
         Visual::humanInControl("Mira")},
        {"controlling",
         [](ControlOverlay& o) { o.update(ControlState::controlling, std::nullopt); },
         Visual::botActing("Mira", "is using your Mac \u00B7 Notes")},
        {"approval", [](ControlOverlay& o) { o.presentApproval("Mira wants to send", {}, {}); },
         Visual::waitingApproval("Mira", "Mira wants to send")},
        {"stopped", [](ControlOverlay& o) { o.update(ControlState::stopped, std::nullopt); },
         Visual::stopping("Mira")},
        {"finish", [](ControlOverlay& o) { o.finish(); }, Visual::done("Mira")},
        {"idle", [](ControlOverlay& o) { o.update(ControlState::idle, std::nullopt); },
         Visual::hidden()},
        {"nameless show", [](ControlOverlay& o) { o.show(session("", "com.example.none")); },
         Visual::botActing("Your Mirl", "is using your Mac")},
        {"hide", [](ControlOverlay& o) { o.hide(); }, Visual::hidden()},
    };
    for (const auto& step : kSteps) {
        step.call(*overlay);
        EXPECT_EQ(overlay->visual(), step.expected) << step.what;
        EXPECT_EQ(overlay->presented(), !step.expected.isHidden()) << step.what;
    }
}

// Only botActing and waitingApproval breathe. Each of the two frame views, one per screen of the
// fixture, takes the style for the kind.
TEST_F(OverlayFixture, FrameStyleAndBreathingFollowTheVisual) {
    struct {
        std::function<void(ControlOverlay&)> call;
        Visual::Kind kind;
        bool breathes;
    } kCases[] = {
        {[](ControlOverlay& o) { o.show(session()); }, Visual::Kind::botActing, true},
        {[](ControlOverlay& o) { o.update(ControlState::human, std::nullopt); },
         Visual::Kind::humanInControl, false},
        {[](ControlOverlay& o) { o.presentApproval("x", {}, {}); }, Visual::Kind::waitingApproval,
         true},
        {[](ControlOverlay& o) { o.update(ControlState::stopped, std::nullopt); },
         Visual::Kind::stopping, false},
        {[](ControlOverlay& o) { o.finish(); }, Visual::Kind::done, false},
    };
    for (const auto& c : kCases) {
        c.call(*overlay);
        ASSERT_EQ(overlay->frameViews().size(), 2u);
        for (size_t i = 0; i < overlay->frameViews().size(); ++i) {
            EXPECT_EQ(overlay->frameViews()[i]->style(), frameStyleFor(c.kind));
            auto layer = overlay->framePanels()[i]->panel().contentLayer();
            const platform::LayerAnimation* breath = layer->animation("breath");
            EXPECT_EQ(breath != nullptr, c.breathes);
            if (breath) {
                // Breathing runs from 1 to 0.62 over 2.4 seconds and back, eased at both ends.
                EXPECT_EQ(breath->values, (std::vector<double>{1, 0.62}));
                EXPECT_DOUBLE_EQ(breath->duration, 2.4);
                EXPECT_TRUE(breath->autoreverses);
                EXPECT_EQ(breath->timing, platform::TimingFunction::easeInEaseOut);
            }
        }
    }
    // A restyle while presented fades under "style".
    bool faded = false;
    // After the restyles above, the first frame layer's log must hold at least one 0.22-second
    // "style" transition.
    for (const auto& record : overlay->framePanels()[0]->panel().contentLayer()->animationLog()) {
        faded = faded || (record.key == "style" &&
                          record.animation.kind == platform::LayerAnimation::Kind::transition &&
                          record.animation.duration == 0.22);
    }
    EXPECT_TRUE(faded);
}

// Whitespace runs collapse to single spaces and the ends are trimmed. Blank or empty text is
// stored as "" and the pill shows the default line; nullopt is stored as nullopt.
TEST_F(OverlayFixture, ActivityTextIsCleanedAndFallsBack) {
    overlay->show(session());
    struct {
        std::optional<std::string> text;
        std::optional<std::string> stored;
        const char* acting;
    } kCases[] = {
        {"  typing\nthe note \t", "typing the note", "typing the note"},
        {"\t \t", "", "is using your Mac \u00B7 Notes"},
        {"", "", "is using your Mac \u00B7 Notes"},
        {std::nullopt, std::nullopt, "is using your Mac \u00B7 Notes"},
        {"wants to\nsave", "wants to save", "wants to save"},
    };
    for (const auto& c : kCases) {
        overlay->presentActivity(c.text);
        EXPECT_EQ(overlay->activity(), c.stored);
        EXPECT_EQ(overlay->visual(), Visual::botActing("Mira", c.acting));
    }
    // Outside botActing the activity is only stored.
    overlay->update(ControlState::human, std::nullopt);
    overlay->presentActivity("clicking");
    EXPECT_EQ(overlay->visual(), Visual::humanInControl("Mira"));
    // Back in controlling, the activity stored while the human was in control is shown.
    overlay->update(ControlState::controlling, std::nullopt);
    EXPECT_EQ(overlay->visual(), Visual::botActing("Mira", "clicking"));
}

// Colour names match without regard to case, and an unknown name falls back to violet. Neither
// changes the generation or the visual, and the mascot follows the controller's colour.
TEST_F(OverlayFixture, BotColourByNameWithoutReapplying) {
    overlay->show(session());
    auto generation = overlay->generation();
    struct {
        const char* name;
        MirlBotColor expected;
    } kCases[] = {
        {"ROSE", *MirlBotColor::named("rose")},
        {"nonsense", MirlBotColor::violet()},
        {"Teal", *MirlBotColor::named("teal")},
    };
    for (const auto& c : kCases) {
        overlay->presentBotColor(c.name);
        EXPECT_EQ(overlay->botColor(), c.expected) << c.name;
        EXPECT_EQ(overlay->pillView()->mascot()->botColor(), c.expected) << c.name;
    }
    EXPECT_EQ(overlay->generation(), generation);
    EXPECT_EQ(overlay->visual(), Visual::botActing("Mira", "is using your Mac \u00B7 Notes"));
}

TEST_F(OverlayFixture, ControllingKeepsAnOpenApprovalButNotAnUnpresentedOne) {
    overlay->show(session());
    overlay->presentApproval("Mira wants to send", {}, {});
    // controlling does not replace an approval that is still presented.
    overlay->update(ControlState::controlling, std::nullopt);
    EXPECT_EQ(overlay->visual(), Visual::waitingApproval("Mira", "Mira wants to send"));

    // The same visual without presentation is replaced.
    overlay->hide();
    overlay->update(ControlState::controlling, std::nullopt);
    EXPECT_EQ(overlay->visual().kind, Visual::Kind::botActing);
}

// A known bundle refreshes the app name in the activity line; an unknown bundle keeps the last
// name found.
TEST_F(OverlayFixture, UpdateWithAFrameRefreshesTheAppName) {
    overlay->show(session());
    Frame frame;
    frame.bundleId = "com.example.sketch";
    overlay->update(ControlState::controlling, frame);
    EXPECT_EQ(overlay->appName(), "Sketch");
    EXPECT_EQ(overlay->visual(), Visual::botActing("Mira", "is using your Mac \u00B7 Sketch"));
    frame.bundleId = "com.example.missing";
    overlay->update(ControlState::controlling, frame);
    EXPECT_EQ(overlay->appName(), "Sketch");
}

// The done visual holds through 1.99 seconds and is hidden at exactly 2. In the second half, a
// human update one second in cancels the pending timer, so the overlay is still showing five
// seconds later.
TEST_F(OverlayFixture, FinishHidesAfterTwoSecondsUnlessAnotherVisualComesFirst) {
    overlay->show(session());
    overlay->finish();
    EXPECT_EQ(overlay->visual(), Visual::done("Mira"));
    clock->advance(1.99);
    EXPECT_EQ(overlay->visual(), Visual::done("Mira"));
    clock->advance(0.01);
    EXPECT_TRUE(overlay->visual().isHidden());
    EXPECT_FALSE(overlay->presented());
    EXPECT_FALSE(overlay->isVisible());

    overlay->show(session());
    overlay->finish();
    clock->advance(1.0);
    overlay->update(ControlState::human, std::nullopt);
    EXPECT_FALSE(overlay->doneTimerPending());
    clock->advance(5.0);
    EXPECT_EQ(overlay->visual(), Visual::humanInControl("Mira"));
    EXPECT_TRUE(overlay->isVisible());
}

// hide bumps the generation by one and isVisible turns false at once. The pill panel stays on
// screen through a 0.18-second fade to alpha 0. After that, the frames are ordered out, breathing
// is removed and the mascot stops.
TEST_F(OverlayFixture, DismissalFadesThenOrdersOutAndStopsMotion) {
    overlay->show(session());
    EXPECT_TRUE(overlay->isVisible());
    auto before = overlay->generation();
    overlay->hide();
    EXPECT_EQ(overlay->generation(), before + 1);
    EXPECT_FALSE(overlay->isVisible());
    auto log = overlay->pillPanel()->panel().animationLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().property, platform::PanelAnimation::Property::alpha);
    EXPECT_DOUBLE_EQ(log.back().toAlpha, 0);
    EXPECT_DOUBLE_EQ(log.back().timing.duration, 0.18);
    EXPECT_TRUE(overlay->pillPanel()->panel().isVisible());
    ASSERT_TRUE(runUntil([&] { return !overlay->pillPanel()->panel().isVisible(); }));
    for (const auto& panel : overlay->framePanels()) {
        EXPECT_FALSE(panel->panel().isVisible());
        EXPECT_EQ(panel->panel().contentLayer()->animation("breath"), nullptr);
    }
    EXPECT_FALSE(overlay->pillView()->mascot()->live());

    // A second hide changes nothing.
    auto after = overlay->generation();
    // Hiding an already hidden overlay leaves the generation alone.
    overlay->hide();
    EXPECT_EQ(overlay->generation(), after);
}

// show arrives while the earlier hide's fade is still running. Once the fade settles, its
// completion must not order out the panels of the new presentation.
TEST_F(OverlayFixture, ShowDuringTheFadeKeepsTheWindows) {
    overlay->show(session());
    overlay->hide();
    overlay->show(session());
    settleFade();
    EXPECT_TRUE(overlay->pillPanel()->panel().isVisible());
    for (const auto& panel : overlay->framePanels()) {
        EXPECT_TRUE(panel->panel().isVisible());
    }
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_TRUE(overlay->pillView()->mascot()->live());
}

// Nothing is excluded before show. After it the list holds the pill first, then each frame panel
// in screen order: three entries for the fixture's two screens.
TEST_F(OverlayFixture, ExcludedWindowsListThePillThenOneFramePerScreen) {
    EXPECT_TRUE(overlay->excludedWindowIDs().empty());
    overlay->show(session());
    auto ids = overlay->excludedWindowIDs();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], overlay->pillPanel()->windowNumber());
    EXPECT_EQ(ids[1], overlay->framePanels()[0]->windowNumber());
    EXPECT_EQ(ids[2], overlay->framePanels()[1]->windowNumber());
}

// The pill sits one level above the frames. It is never shared or focused, and it takes mouse
// events for its buttons and drag. The frames let clicks through and each covers its whole screen.
TEST_F(OverlayFixture, PanelsAreConfiguredAsOverlayPanels) {
    overlay->show(session());
    auto pill = overlay->pillPanel()->panel().settings();
    EXPECT_EQ(pill.level, 1001);
    EXPECT_EQ(pill.sharingType, platform::SharingType::none);
    EXPECT_FALSE(pill.canBecomeKey || pill.canBecomeMain || pill.hidesOnDeactivate);
    EXPECT_TRUE(pill.hasShadow && pill.darkAppearance && !pill.ignoresMouseEvents);
    auto frame = overlay->framePanels()[0]->panel().settings();
    EXPECT_EQ(frame.level, 1000);
    EXPECT_TRUE(frame.ignoresMouseEvents);
    EXPECT_FALSE(frame.hasShadow);
    EXPECT_EQ(overlay->framePanels()[1]->frame(), desktop->screens()[1].frame);
}

// A fresh show plays an entrance on the pill (0 to 1 together with a rise of 8 points) and a
// 0.25-second entrance on each frame. A later change of text resizes the pill around the same
// centre and top edge with a 0.22-second frame animation.
TEST_F(OverlayFixture, FreshPresentationPlaysTheEntranceAndResizesInPlaceLater) {
    overlay->show(session());
    auto pillLayer = overlay->pillPanel()->panel().contentLayer();
    const platform::LayerAnimation* entrance = pillLayer->animation("entrance");
    ASSERT_NE(entrance, nullptr);
    EXPECT_EQ(entrance->kind, platform::LayerAnimation::Kind::group);
    ASSERT_EQ(entrance->animations.size(), 2u);
    EXPECT_EQ(entrance->animations[0].values, (std::vector<double>{0, 1}));
    EXPECT_EQ(entrance->animations[1].keyPath, "transform.translation.y");
    EXPECT_EQ(entrance->animations[1].values, (std::vector<double>{8, 0}));
    const platform::LayerAnimation* frameIn =
        overlay->framePanels()[0]->panel().contentLayer()->animation("entrance");
    ASSERT_NE(frameIn, nullptr);
    EXPECT_DOUBLE_EQ(frameIn->duration, 0.25);

    Rect first = overlay->pillPanel()->frame();
    overlay->presentActivity("is reading a very long page about something");
    Rect second = overlay->pillPanel()->frame();
    EXPECT_NE(second.width, first.width);
    EXPECT_DOUBLE_EQ(second.x + second.width / 2, first.x + first.width / 2);
    EXPECT_EQ(second.y, first.y);
    auto log = overlay->pillPanel()->panel().animationLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().property, platform::PanelAnimation::Property::frame);
    EXPECT_DOUBLE_EQ(log.back().timing.duration, 0.22);
}

TEST_F(OverlayFixture, InitialPillSitsBelowTheMenuBarCentred) {
    overlay->show(session());
    Rect pill = overlay->pillPanel()->frame();
    EXPECT_EQ(pill.height, 44);
    // Centred on the main screen, which is 1440 points wide; y grows upward from 0, so maxY is
    // measured down from 900.
    EXPECT_DOUBLE_EQ(pill.x + pill.width / 2, 720);
    // Menu bar 24, plus 8.
    EXPECT_DOUBLE_EQ(pill.maxY(), 900 - 32);
}

TEST_F(OverlayFixture, StoredAnchorPlacesThePillAndMalformedOnesAreIgnored) {
    // The anchor is [centre x as a fraction of the screen width, gap below the screen top]. 0.9 x
    // 1440 = 1296 is the centre, so x = 1196 for a width of 200, and the gap of 2 is raised to 4.
    desktop->set(ControlOverlay::anchorKey(), JSONValue::Array{0.9, 2.0});
    Rect anchored = overlay->initialPillFrame(200);
    EXPECT_DOUBLE_EQ(anchored.x, 0.9 * 1440 - 100);
    EXPECT_DOUBLE_EQ(anchored.maxY(), 900 - 4);
    Rect wide = overlay->initialPillFrame(400);
    // At width 400 the centre would put the right edge at 1496, so it is clamped to 6 inside the
    // screen.
    EXPECT_DOUBLE_EQ(wide.maxX(), 1440 - 6);

    // Without a usable anchor the pill is centred (720 - 100) with its top 32 below the screen
    // top.
    Rect fallback{720 - 100, 900 - 32 - 44, 200, 44};
    JSONValue kMalformed[] = {
        JSONValue::Array{0.9, 2.0, 3.0},
        JSONValue::Array{"a", 2.0},
        JSONValue::Array{0.9},
        JSONValue::Array{0.9, true},
        JSONValue("0.9,2"),
        JSONValue(JSONValue::Object{}),
        JSONValue::Array{},
    };
    for (const auto& value : kMalformed) {
        desktop->set(ControlOverlay::anchorKey(), value);
        EXPECT_EQ(overlay->initialPillFrame(200), fallback) << value.encode();
    }
}

// The screen is inset by 6 on the sides and 4 at top and bottom. For example, 990 becomes 1000 - 6
// - 100 = 894 and 790 becomes 800 - 4 - 44 = 752. A frame larger than the screen is pinned by its
// right and top edges. With no screen the frame is returned unchanged.
TEST_F(OverlayFixture, ClampKeepsTheFrameInsideTheInsetScreen) {
    platform::Screen screen;
    screen.frame = {0, 0, 1000, 800};
    struct {
        Rect frame;
        Rect expected;
    } kCases[] = {
        {{-50, -50, 100, 44}, {6, 4, 100, 44}},
        {{990, 790, 100, 44}, {894, 752, 100, 44}},
        {{100, 100, 100, 44}, {100, 100, 100, 44}},
        {{0, 0, 1200, 900}, {-206, -104, 1200, 900}},  // too big: right and top win
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ControlOverlay::clamp(c.frame, screen), c.expected);
    }
    EXPECT_EQ(ControlOverlay::clamp({-50, -50, 10, 10}, std::nullopt), (Rect{-50, -50, 10, 10}));
}

TEST_F(OverlayFixture, DraggingThePillSavesTheAnchorAndSnaps) {
    overlay->show(session());
    Rect start = overlay->pillPanel()->frame();
    Point grip = onScreen(*overlay->pillView()->label(), {4, 4});
    // A click without moving saves nothing.
    mouse("down", grip);
    mouse("up", grip);
    EXPECT_FALSE(desktop->object(ControlOverlay::anchorKey()));

    // Drag 200 points left and 100 down (top-left coordinates).
    control(R"({"op":"mouse","action":"drag","x":)" + std::to_string(grip.x) + R"(,"y":)" +
            std::to_string(grip.y) + R"(,"toX":)" + std::to_string(grip.x - 200) + R"(,"toY":)" +
            std::to_string(grip.y + 100) + R"(,"steps":4})");
    Rect moved = overlay->pillPanel()->frame();
    EXPECT_DOUBLE_EQ(moved.x, start.x - 200);
    EXPECT_DOUBLE_EQ(moved.y, start.y - 100);
    auto anchor = desktop->object(ControlOverlay::anchorKey());
    ASSERT_TRUE(anchor && anchor->array() && anchor->array()->size() == 2);
    // The stored anchor is the centre x over 1440 and the gap 900 - maxY between the pill's top
    // and the screen top.
    EXPECT_DOUBLE_EQ(*(*anchor->array())[0].number(), (moved.x + moved.width / 2) / 1440);
    EXPECT_DOUBLE_EQ(*(*anchor->array())[1].number(), 900 - moved.maxY());

    // Dragged with the pointer at the top edge of the screen, the pill's top
    // passes the edge; it snaps back inside, and the anchor keeps the gap
    // the owner left (negative).
    grip = onScreen(*overlay->pillView()->label(), {4, 4});
    // Dragging to y 0 pushes the pill's top past the screen edge. The frame snaps back to a gap of
    // 4, but the raw negative gap is what gets stored.
    control(R"({"op":"mouse","action":"drag","x":)" + std::to_string(grip.x) + R"(,"y":)" +
            std::to_string(grip.y) + R"(,"toX":)" + std::to_string(grip.x) +
            R"(,"toY":0,"steps":2})");
    EXPECT_DOUBLE_EQ(overlay->pillPanel()->frame().maxY(), 900 - 4);
    auto snapped = desktop->object(ControlOverlay::anchorKey());
    EXPECT_LT(*(*snapped->array())[1].number(), 0);

    // The next presentation starts from the anchor (its gap raised to 4).
    overlay->hide();
    overlay->show(session());
    EXPECT_DOUBLE_EQ(overlay->pillPanel()->frame().maxY(), 900 - 4);
}

TEST_F(OverlayFixture, DisplaysAddedAndRemovedRebuildOneFramePerScreen) {
    overlay->show(session());
    // The new display sits left of the main screen. Frame panels are rebuilt to match
    // desktop->screens() one to one and in order.
    auto added = control(R"({"op":"addDisplay","frame":[-1024,0,1024,768],"scale":1})");
    ASSERT_EQ(*added.find("ok"), true);
    ASSERT_EQ(overlay->framePanels().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(overlay->framePanels()[i]->frame(), desktop->screens()[i].frame);
        EXPECT_TRUE(overlay->framePanels()[i]->panel().isVisible());
    }
    EXPECT_TRUE(overlay->isVisible());

    // Move the pill onto the second display, then remove that display.
    Rect second = desktop->screens()[1].frame;
    overlay->pillPanel()->setFrame(
        {second.x + 100, second.y + 300, overlay->pillPanel()->frame().width, 44});
    // Removing the display the pill was on must pull the pill back inside the main screen's
    // 6-point inset. The exclusion list shrinks back to the pill plus two frames.
    control(R"({"op":"removeDisplay","id":2})");
    ASSERT_EQ(overlay->framePanels().size(), 2u);
    Rect pill = overlay->pillPanel()->frame();
    Rect main = desktop->screens()[0].frame;
    EXPECT_GE(pill.x, main.x + 6);
    EXPECT_LE(pill.maxX(), main.maxX() - 6);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->excludedWindowIDs().size(), 3u);
}

// With reduce motion, no layer or panel animation is recorded at show, on a text change or on a
// state change. hide orders every panel out at once, with no fade.
TEST_F(OverlayFixture, ReduceMotionMeansNoAnimationsAndImmediateOrderOut) {
    setReduceMotion(true);
    overlay->show(session());
    auto pillLayer = overlay->pillPanel()->panel().contentLayer();
    EXPECT_TRUE(pillLayer->animationLog().empty());
    for (const auto& panel : overlay->framePanels()) {
        EXPECT_TRUE(panel->panel().contentLayer()->animationLog().empty());
    }
    overlay->presentActivity("is reading a long page");
    overlay->update(ControlState::human, std::nullopt);
    EXPECT_TRUE(overlay->pillPanel()->panel().animationLog().empty());
    for (const auto& panel : overlay->framePanels()) {
        EXPECT_TRUE(panel->panel().contentLayer()->animationLog().empty());
    }
    EXPECT_TRUE(overlay->pillView()->mascot()->reduceMotion());
    overlay->hide();
    EXPECT_FALSE(overlay->pillPanel()->panel().isVisible());
    for (const auto& panel : overlay->framePanels()) {
        EXPECT_FALSE(panel->panel().isVisible());
    }
    EXPECT_TRUE(overlay->pillPanel()->panel().animationLog().empty());
}

// Turning reduce motion on while presented removes the frames' breathing and the mascot's bob;
// turning it off restores both.
TEST_F(OverlayFixture, ReduceMotionChangeWhilePresentedStopsBreathingAndBob) {
    overlay->show(session());
    ASSERT_NE(overlay->framePanels()[0]->panel().contentLayer()->animation("breath"), nullptr);
    setReduceMotion(true);
    EXPECT_EQ(overlay->framePanels()[0]->panel().contentLayer()->animation("breath"), nullptr);
    EXPECT_TRUE(overlay->pillView()->mascot()->reduceMotion());
    EXPECT_EQ(overlay->pillView()->mascot()->ensureLayer().animation("bob"), nullptr);
    setReduceMotion(false);
    EXPECT_NE(overlay->framePanels()[0]->panel().contentLayer()->animation("breath"), nullptr);
    EXPECT_NE(overlay->pillView()->mascot()->ensureLayer().animation("bob"), nullptr);
}

TEST_F(OverlayFixture, OcclusionMakesTheIndicatorInvisible) {
    overlay->show(session());
    ASSERT_TRUE(overlay->isVisible());
    struct {
        std::function<std::uint32_t()> window;
    } kCases[] = {
        {[&] { return overlay->pillPanel()->windowNumber(); }},
        {[&] { return overlay->framePanels()[1]->windowNumber(); }},
    };
    // Occluding any single panel, the pill or one frame, makes the whole indicator invisible until
    // that panel is revealed again.
    for (const auto& c : kCases) {
        occlude(c.window(), true);
        EXPECT_EQ(overlay->occludedWindows().count(c.window()), 1u);
        EXPECT_FALSE(overlay->isVisible());
        occlude(c.window(), false);
        EXPECT_TRUE(overlay->isVisible());
    }
}

TEST_F(OverlayFixture, NotVisibleBeforePresentationOrWhenAPanelIsFaded) {
    EXPECT_FALSE(overlay->isVisible());
    overlay->show(session());
    EXPECT_TRUE(overlay->isVisible());
    // A frame at alpha 0.5, or one that has been ordered out, also makes isVisible false.
    overlay->framePanels()[0]->panel().setAlphaValue(0.5);
    EXPECT_FALSE(overlay->isVisible());
    overlay->framePanels()[0]->panel().setAlphaValue(1);
    overlay->framePanels()[1]->panel().orderOut();
    EXPECT_FALSE(overlay->isVisible());
}

// press clicks a button by its title through mouse events. Hand back works once in the human
// state, and the second press adds nothing. Allow and Deny each fire their own callback only once,
// and Stop still reaches its callback after the approval.
TEST_F(OverlayFixture, OwnerButtonsReachTheCallbacksThroughMouseEvents) {
    overlay->show(session());
    press("Take over");
    EXPECT_EQ(takeOvers, 1);
    press("Stop");
    EXPECT_EQ(stops, 1);
    overlay->update(ControlState::human, std::nullopt);
    press("Hand back");
    EXPECT_EQ(handBacks, 1);
    press("Hand back");
    EXPECT_EQ(handBacks, 1);

    int approvals = 0;
    int denials = 0;
    overlay->presentApproval(
        "Mira wants to send", [&] { ++approvals; }, [&] { ++denials; });
    press("Allow");
    press("Allow");
    press("Deny");
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(denials, 1);
    press("Stop");
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(takeOvers, 1);
}

// The button outlives the controller. Its press is still reported as handled, but it no longer
// reaches the fixture's callbacks.
TEST_F(OverlayFixture, ButtonsDoNothingOnceTheControllerIsGone) {
    overlay->show(session());
    auto pill = overlay->pillView();
    auto takeOver = pill->buttons().front();
    overlay.reset();
    EXPECT_TRUE(takeOver->accessibilityPerformPress());
    EXPECT_EQ(takeOvers, 0);
}

TEST_F(OverlayFixture, OwnerSeesTheFrameAndThePill) {
    overlay->show(session());
    pump();
    platform::ImageRef shot = desktop->snapshot(0, 1);
    ASSERT_TRUE(shot);
    // The border's violet at the left edge, half way down.
    std::uint32_t edge = shot->pixel(3, shot->height / 2);
    EXPECT_GT(edge & 0xFF, (edge >> 8) & 0xFF);
    // The pill's dark body under its centre.
    Rect pill = overlay->pillPanel()->frame();
    int px = static_cast<int>(pill.x + 60);
    // Turns the pill's top from bottom-up coordinates into an image row, then steps 3 rows into
    // the pill.
    int py = static_cast<int>(900 - pill.maxY() + 3);
    std::uint32_t body = shot->pixel(px, py);
    EXPECT_LT((body >> 16) & 0xFF, 0x60);
    overlay->hide();
    ASSERT_TRUE(runUntil([&] { return !overlay->pillPanel()->panel().isVisible(); }));
    platform::ImageRef after = desktop->snapshot(0, 1);
    // After the fade ends, the border pixel must differ, since the frame panel is gone.
    EXPECT_NE(after->pixel(3, after->height / 2), edge);
}

// The run loop turns on its own thread, and hop posts work onto it. registerOverlay installs
// OverlayBridge::make, whose indicator is tested through the ControlIndicator interface.
TEST(OverlayBridgeTest, FactoryMakesAnIndicatorOnTheMainThread) {
    MainRunLoop loop;
    auto desktop = std::make_unique<VirtualDesktop>(Scene::demo(), loop);
    std::thread mainThread([&] { loop.run(); });
    auto hop = OverlayIndicatorAdapter::hopOnto(loop);
    ControlOverlay::registerOverlay(
        OverlayDesktop{*desktop, *desktop, *desktop, *desktop, std::make_shared<ManualScheduler>()},
        hop);
    ASSERT_TRUE(OverlayBridge::make.has_value());
    int stops = 0;
    std::shared_ptr<ControlIndicator> indicator = (*OverlayBridge::make)({}, {}, [&] { ++stops; });
    EXPECT_FALSE(indicator->isVisible());
    indicator->show(OverlayFixture::session());
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_EQ(indicator->excludedWindowIDs().size(), 3u);
    indicator->presentBotColor("sky");
    indicator->hide();
    EXPECT_FALSE(indicator->isVisible());
    // The indicator is released on the loop thread. Only then is the factory cleared, the loop
    // stopped and its thread joined, before the desktop it drives is destroyed.
    hop([&] { indicator.reset(); });
    OverlayBridge::make.reset();
    loop.stop();
    mainThread.join();
    desktop.reset();
}

TEST(ControlOverlayHintTest, StopButtonsCarryTheShortcutAsTheDesktopWritesIt) {
    MainRunLoop loop;
    auto desktop = std::make_unique<VirtualDesktop>(Scene::demo(), loop);
    using namespace platform::HotKeyModifiers;
    EXPECT_EQ(desktop->shortcutLabel(control | option | command, "."), "\u2303\u2325\u2318.");
    EXPECT_EQ(desktop->shortcutLabel(shift | command, "K"), "\u21E7\u2318K");
    // The Stop button shows the hint string it was given, symbol or text form. Its width is the
    // rounded-up title width plus 43, plus the rounded-up hint width, plus 6.
    for (const std::string hint : {"\u2303\u2325\u2318.", "Ctrl+Alt+Super+."}) {
        auto overlay = ControlOverlay::create(
            OverlayDesktop{*desktop, *desktop, *desktop, *desktop,
                           std::make_shared<ManualScheduler>(), hint},
            CallbackBox{[] {}, [] {}, [] {}});
        overlay->show(OverlayFixture::session());
        ASSERT_TRUE(overlay->pillView());
        const auto& buttons = overlay->pillView()->buttons();
        auto stop = std::find_if(buttons.begin(), buttons.end(),
                                 [](const auto& b) { return b->title == "Stop"; });
        ASSERT_NE(stop, buttons.end());
        ASSERT_TRUE((*stop)->hint);
        EXPECT_EQ(*(*stop)->hint, hint);
        EXPECT_EQ((*stop)->intrinsicWidth(),
                  std::ceil(measureWidth("Stop", PillButton::titleFont())) + 43 +
                      std::ceil(measureWidth(hint, PillButton::hintFont())) + 6);
        overlay->hide();
        overlay.reset();
    }
    desktop.reset();
}

}  // namespace
}  // namespace mirl::overlay
