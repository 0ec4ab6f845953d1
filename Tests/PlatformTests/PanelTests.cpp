/*
 * Tests screen geometry, floating panels, panel and layer animations, layer drawing, user defaults
 * and run-loop timers of the simulated desktop. Screen and panel frames use a bottom-left origin.
 * Control-socket mouse commands and window-list bounds use a top-left origin, so the tests convert
 * with 900 - y - height for the 900-point-tall main display. Changes requested through the control
 * socket or an animation group apply to model values at once, while notifications, completion
 * blocks and timer callbacks arrive only when the fixture pumps or runs the loop.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include "PlatformTestSupport.hpp"
#include "RunLoopTimer.hpp"

namespace mirl::platform::testing {
namespace {

TEST(Screens, BottomLeftCoordinatesVisibleFramesAndDisplayChanges) {
    DesktopFixture fixture;
    auto screens = fixture.desktop->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1440, 900}));
    // The menu bar takes 24 points off the top of the main screen: 900 - 876.
    EXPECT_EQ(screens[0].visibleFrame, (Rect{0, 0, 1440, 876}));  // without the menu bar
    // A bottom-left y of 100 with height 800 puts the second display's top at 900, level with the
    // main display's top.
    EXPECT_EQ(screens[1].frame, (Rect{1440, 100, 1280, 800}));    // top-aligned with the main one
    EXPECT_EQ(fixture.desktop->mainScreen(), screens[0]);

    int changes = 0;
    auto token = fixture.desktop->observe(Notification::screenParametersChanged,
                                          [&](const NotificationInfo&) { ++changes; });
    auto added = fixture.control(R"({"op":"addDisplay","frame":[-1024,0,1024,768],"scale":1})");
    ASSERT_EQ(*added.find("ok"), true);
    fixture.pump();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(fixture.desktop->screens().size(), 3u);
    // The new display was given the top-left frame [-1024,0,1024,768]; in bottom-left terms its y
    // is 900 - 0 - 768 = 132.
    EXPECT_EQ(fixture.desktop->screens()[2].frame, (Rect{-1024, 132, 1024, 768}));
    auto removed =
        fixture.control(R"({"op":"removeDisplay","id":)" +
                        std::to_string(static_cast<int>(*added.find("id")->number())) + "}");
    EXPECT_EQ(*removed.find("ok"), true);
    // Removing display 1 is refused, and the refusal posts no change, so changes reaches only 2.
    EXPECT_EQ(*fixture.control(R"({"op":"removeDisplay","id":1})").find("ok"), false);
    fixture.pump();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(fixture.desktop->screens().size(), 2u);
}

TEST(Panels, OrderingSettingsWindowListAndOcclusion) {
    DesktopFixture fixture;
    auto panel = fixture.desktop->makePanel(Rect{100, 700, 300, 44});
    // A panel has a window number at once but stays hidden and off the active space until it is
    // ordered front.
    EXPECT_GT(panel->windowNumber(), 0u);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(panel->isOnActiveSpace());
    PanelSettings settings;
    settings.level = 1001;
    settings.sharingType = SharingType::none;
    settings.hasShadow = true;
    settings.collectionBehavior =
        CollectionBehavior::canJoinAllSpaces | CollectionBehavior::stationary;
    panel->configure(settings);
    EXPECT_EQ(panel->settings(), settings);
    panel->setAlphaValue(0);
    // orderFrontRegardless makes the panel visible even at alpha 0.
    panel->orderFrontRegardless();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->isOnActiveSpace());
    EXPECT_EQ(panel->screen()->displayID, 1u);

    auto list = fixture.desktop->copyWindowInfo(windowListOnScreenOnly, nullWindowID);
    ASSERT_TRUE(list && !list->empty());
    const auto& front = list->front();
    EXPECT_EQ(uint32Field(front.number), panel->windowNumber());
    EXPECT_EQ(front.layer->number(), 1001);
    EXPECT_EQ(uint32Field(front.ownerPID),
              static_cast<std::uint32_t>(fixture.desktop->processIdentifier()));
    // Window-list bounds use top-left coordinates: 900 - 700 - 44 = 156.
    EXPECT_EQ(rectFromDictionary(*front.bounds), (Rect{100, 900 - 700 - 44, 300, 44}));

    std::vector<NotificationInfo> seen;
    auto token =
        fixture.desktop->observe(Notification::windowOcclusionChanged,
                                 [&](const NotificationInfo& info) { seen.push_back(info); });
    // The occlude op posts a windowOcclusionChanged notification for the panel and also updates
    // its occlusionVisible state.
    fixture.control(R"({"op":"occlude","windowId":)" + std::to_string(panel->windowNumber()) +
                    R"(,"occluded":true})");
    fixture.pump();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].window, panel->windowNumber());
    EXPECT_FALSE(seen[0].occlusionVisible);
    EXPECT_FALSE(panel->occlusionVisible());

    panel->orderOut();
    EXPECT_FALSE(panel->isVisible());
    auto after = fixture.desktop->copyWindowInfo(windowListOnScreenOnly, nullWindowID);
    // After orderOut the panel is no longer the first on-screen window.
    EXPECT_NE(uint32Field(after->front().number), panel->windowNumber());
}

TEST(Panels, AnimationGroupsRecordChangesAndCompleteOnTheRunLoop) {
    DesktopFixture fixture;
    auto panel = fixture.desktop->makePanel(Rect{0, 0, 100, 100});
    panel->orderFrontRegardless();
    bool completed = false;
    fixture.desktop->runAnimationGroup(
        AnimationTiming{0.05, TimingFunction::easeOut}, [&] { panel->setAlphaValue(0); },
        [&] { completed = true; });
    EXPECT_EQ(panel->alphaValue(), 0);  // the model value changes at once
    fixture.pump();
    // Completion waits on loop timers for the 0.05 second duration, so a single pump is not
    // enough.
    EXPECT_FALSE(completed);  // not before the duration has passed on the loop's timers
    EXPECT_TRUE(fixture.runUntil([&] { return completed; }));
    auto log = panel->animationLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].property, PanelAnimation::Property::alpha);
    EXPECT_EQ(log[0].fromAlpha, 1);
    EXPECT_EQ(log[0].toAlpha, 0);
    EXPECT_EQ(log[0].timing.duration, 0.05);

    completed = false;
    // Even with zero duration the completion runs on the next pump, not inside runAnimationGroup.
    fixture.desktop->runAnimationGroup(
        AnimationTiming{0, TimingFunction::easeOut},
        [&] {
            panel->setFrame(Rect{10, 10, 50, 50});
        },
        [&] { completed = true; });
    EXPECT_FALSE(completed);
    fixture.pump();
    EXPECT_TRUE(completed);
    panel->setFrame(Rect{20, 20, 50, 50});  // outside a group: not animated
    // Still 2: the frame change outside a group added no log entry.
    EXPECT_EQ(panel->animationLog().size(), 2u);
    // Passing a timing directly animates the change and logs it.
    panel->setFrame(Rect{30, 30, 50, 50}, AnimationTiming{0.22, TimingFunction::easeOut});
    EXPECT_EQ(panel->animationLog().back().toFrame, (Rect{30, 30, 50, 50}));
}

TEST(Layers, AnimationsAreRecordedAndCompleteOrAreCancelled) {
    DesktopFixture fixture;
    auto layer = Layer::create(fixture.loop->context());
    std::vector<std::pair<std::string, bool>> done;
    LayerAnimation breath;
    breath.keyPath = "opacity";
    breath.values = {1, 0.62};
    breath.duration = 2.4;
    breath.autoreverses = true;
    breath.repeatCount = LayerAnimation::forever;
    breath.timing = TimingFunction::easeInEaseOut;
    layer->addAnimation(breath, "breath",
                        [&](bool finished) { done.emplace_back("breath", finished); });
    // An animation that repeats forever has an infinite total duration.
    EXPECT_TRUE(std::isinf(breath.totalDuration()));

    LayerAnimation fade;
    fade.keyPath = "opacity";
    fade.values = {0, 1};
    fade.duration = 0.03;
    layer->addAnimation(fade, "entrance",
                        [&](bool finished) { done.emplace_back("entrance", finished); });
    EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"breath", "entrance"}));
    // The short fade finishes first, with finished true, and its key is removed while breath keeps
    // running.
    EXPECT_TRUE(fixture.runUntil([&] { return !done.empty(); }));
    EXPECT_EQ(done, (std::vector<std::pair<std::string, bool>>{{"entrance", true}}));
    EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"breath"}));

    // Replacing an animation under its key completes the old one as not finished.
    layer->addAnimation(breath, "breath");
    fixture.pump();
    EXPECT_EQ(done.back(), (std::pair<std::string, bool>{"breath", false}));
    layer->removeAnimation("breath");
    EXPECT_TRUE(layer->animationKeys().empty());
    // The log keeps the replaced breath (removed), the finished entrance, and the second breath.
    ASSERT_EQ(layer->animationLog().size(), 3u);
    EXPECT_TRUE(layer->animationLog()[0].removed);
    EXPECT_TRUE(layer->animationLog()[1].finished);
    EXPECT_EQ(layer->animationLog()[2].animation.repeatCount, LayerAnimation::forever);

    LayerAnimation hop;
    hop.kind = LayerAnimation::Kind::spring;
    hop.keyPath = "transform.translation.y";
    hop.values = {4, 0};
    hop.damping = 9;
    hop.stiffness = 260;
    hop.initialVelocity = 6;
    hop.additive = true;
    // The spring's settling time follows from its damping, stiffness and initial velocity; only a
    // range is checked.
    double settle = hop.springSettlingDuration();
    EXPECT_GT(settle, 0.5);
    EXPECT_LT(settle, 3);
}

TEST(Layers, DrawOnlyWhenMarkedAndRenderIntoTheOwnersView) {
    DesktopFixture fixture;
    auto panel = fixture.desktop->makePanel(Rect{200, 400, 120, 60});
    auto content = panel->contentLayer();
    auto child = Layer::create(fixture.loop->context());
    child->setFrame(Rect{10, 10, 40, 40});
    child->setDrawCallback([](cairo_t* cairo, Size size) {
        cairo_set_source_rgb(cairo, 1, 0, 1);
        cairo_rectangle(cairo, 0, 0, size.width, size.height);
        cairo_fill(cairo);
    });
    content->addSublayer(child);
    panel->orderFrontRegardless();
    auto first = fixture.desktop->snapshot(0, 1);
    fixture.desktop->snapshot(0, 1);
    // The second snapshot at the same scale reuses the cached drawing, so the callback ran once.
    EXPECT_EQ(child->drawCount(), 1u);
    child->setNeedsDisplay();
    fixture.desktop->snapshot(0, 1);
    EXPECT_EQ(child->drawCount(), 2u);
    // A sharper view draws again at its own resolution.
    auto sharp = fixture.desktop->snapshot(0, 2);
    // A snapshot with second argument 2 redraws the layer at that scale.
    EXPECT_EQ(child->drawCount(), 3u);
    // The child's region at scale 2 is 420..500 by 900..980, twice the scale-1 region; the
    // threshold is 6000 of its 6400 pixels.
    EXPECT_GT(countNear(*sharp, 420, 900, 500, 980, RGBA{255, 0, 255, 255}, 8), 6000);
    // The child sits 10 points into the panel, whose top is at 900 - 400 - 60 = 440.
    EXPECT_GT(countNear(*first, 210, 450, 250, 490, RGBA{255, 0, 255, 255}, 8), 1500);
    child->setOpacity(0.5);
    auto faded = fixture.desktop->snapshot(0, 1);
    // At opacity 0.5 no pixel stays within 8 of full magenta.
    EXPECT_EQ(countNear(*faded, 210, 450, 250, 490, RGBA{255, 0, 255, 255}, 8), 0);
    panel->setAlphaValue(0);
    auto hidden = fixture.desktop->snapshot(0, 1);
    // With the panel at alpha 0, no pixel comes near even the half-blended colour, within 60.
    EXPECT_EQ(countNear(*hidden, 210, 450, 250, 490, RGBA{128, 0, 128, 255}, 60), 0);
}

TEST(Panels, MouseEventsReachTheViewsAndNotTheAppBelow) {
    DesktopFixture fixture;
    // A panel over the Save button (window 101 at 160,120; button at 24,172 in the window).
    double top = 120 + 172 - 10;
    // The panel's top is 10 points above the button, at 282 from the top, giving a bottom-left y
    // of 900 - 282 - 60 = 558 and x 174.
    auto panel = fixture.desktop->makePanel(Rect{160 + 14, 900 - top - 60, 200, 60});
    PanelSettings settings;
    settings.level = 1001;
    panel->configure(settings);
    panel->orderFrontRegardless();
    std::vector<PanelMouseEvent> got;
    panel->setMouseHandler([&](const PanelMouseEvent& event) { got.push_back(event); });

    fixture.control(R"({"op":"mouse","action":"move","x":194,"y":302})");
    fixture.control(R"({"op":"mouse","action":"down","x":194,"y":302})");
    fixture.control(R"({"op":"mouse","action":"move","x":230,"y":310})");
    fixture.control(R"({"op":"mouse","action":"up","x":230,"y":310})");
    fixture.control(R"({"op":"mouse","action":"move","x":5,"y":800})");
    fixture.pump();
    using Kind = PanelMouseEvent::Kind;
    std::vector<Kind> kinds;
    for (const auto& event : got) kinds.push_back(event.kind);
    // Moving in gives entered then moved, moving with the button down gives dragged, and moving
    // far away gives exited.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::entered, Kind::moved, Kind::down, Kind::dragged,
                                        Kind::up, Kind::exited}));
    // 194,302 lies 20 right of and 20 below the panel's top-left corner, 174,282.
    EXPECT_EQ(got[2].location, (Point{20, 20}));  // top-left of the panel's content
    EXPECT_EQ(got[2].screenLocation, (Point{194, 900 - 302}));
    // The panel takes the click, so the Save button below is not pressed.
    EXPECT_EQ(fixture.element("save"), "Save (0)");

    // A panel that ignores the mouse lets the click through.
    settings.ignoresMouseEvents = true;
    panel->configure(settings);
    fixture.control(R"({"op":"mouse","action":"click","x":194,"y":302})");
    EXPECT_EQ(fixture.element("save"), "Save (1)");
}

TEST(Preferences, UserDefaultsAndReduceMotion) {
    DesktopFixture fixture(Scene::parse(
        R"({"displays":[{"frame":[0,0,800,600]}],"defaults":{"k":[0.5,10]},"reduceMotion":true})"));
    auto& desktop = *fixture.desktop;
    EXPECT_EQ(desktop.object("k"), JSONValue(JSONValue::Array{0.5, 10}));
    desktop.set("k", JSONValue("other"));
    EXPECT_EQ(desktop.object("k"), JSONValue("other"));
    desktop.remove("k");
    // After remove, object returns an empty value.
    EXPECT_FALSE(desktop.object("k"));

    EXPECT_TRUE(desktop.accessibilityDisplayShouldReduceMotion());
    int changes = 0;
    auto token = desktop.observe(Notification::accessibilityDisplayOptionsChanged,
                                 [&](const NotificationInfo&) { ++changes; });
    // Turning reduce-motion off posts accessibilityDisplayOptionsChanged once the loop runs.
    fixture.control(R"({"op":"reduceMotion","on":false})");
    fixture.pump();
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(desktop.accessibilityDisplayShouldReduceMotion());
}

TEST(Timers, OneShotRepeatingAndInvalidated) {
    DesktopFixture fixture;
    int once = 0, repeated = 0, cancelled = 0;
    auto single = RunLoopTimer::schedule(fixture.loop->context(), 0.01, false, [&] { ++once; });
    std::unique_ptr<RunLoopTimer> repeating;
    // The callback reads repeating through the captured reference; this works because timers fire
    // only while the loop runs, after the assignment, and the timer invalidates itself on its
    // third firing.
    repeating = RunLoopTimer::schedule(fixture.loop->context(), 0.01, true, [&] {
        if (++repeated == 3)
            repeating->invalidate();
    });
    auto never = RunLoopTimer::schedule(fixture.loop->context(), 0.01, false, [&] { ++cancelled; });
    // An invalidated timer never fires.
    never->invalidate();
    EXPECT_TRUE(fixture.runUntil([&] { return once == 1 && repeated == 3; }));
    // An extra 50 ms on the loop shows that no timer fires again.
    fixture.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeated, 3);
    EXPECT_EQ(cancelled, 0);
    // A one-shot timer is no longer valid after it fires.
    EXPECT_FALSE(single->isValid());
    EXPECT_FALSE(repeating->isValid());
}

}  // namespace
}  // namespace mirl::platform::testing
