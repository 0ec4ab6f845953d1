// The mascot's bob, blink and hop on a manual clock.

#include <gtest/gtest.h>

#include <vector>

#include "ManualScheduler.hpp"
#include "MirlMascotView.hpp"

namespace mirl::overlay {
namespace {

// A 30-point mascot on the manual clock. The interval picker logs each (low, high) range it is
// asked for and returns nextInterval, so with the default 3.0 the first blink starts at t = 3.
struct MascotFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::vector<std::pair<double, double>> bounds;  // every blink interval range asked for
    double nextInterval = 3.0;
    std::shared_ptr<MirlMascotView> mascot = std::make_shared<MirlMascotView>(
        Rect{0, 0, 30, 30}, clock, [this](double low, double high) {
            bounds.emplace_back(low, high);
            return nextInterval;
        });

    // ensureLayer is called so the lookup has a layer; the result is null when no bob animation is
    // set.
    const LayerAnimation* bob() { return mascot->ensureLayer().animation("bob"); }
};

// Without setMotion(true, ...) the mascot is not live, so refreshMotion adds nothing and hop is
// ignored.
TEST_F(MascotFixture, NotLiveItKeepsStill) {
    mascot->refreshMotion();
    EXPECT_EQ(bob(), nullptr);
    EXPECT_FALSE(mascot->blinkScheduled());
    mascot->hop();
    EXPECT_EQ(mascot->ensureLayer().animation("hop"), nullptr);
}

// setMotion(true, false) is called after each setMood so the bob is built for that mood. Working
// swings ±1.1 over 0.9 s, and alert ±0.6 over 0.45 s.
TEST_F(MascotFixture, WorkingAndAlertBobAtTheirOwnPace) {
    struct {
        MirlMood mood;
        double amplitude;
        double duration;
    } kCases[] = {{MirlMood::working, 1.1, 0.9}, {MirlMood::alert, 0.6, 0.45}};
    for (const auto& c : kCases) {
        mascot->setMood(c.mood);
        mascot->setMotion(true, false);
        const LayerAnimation* animation = bob();
        ASSERT_NE(animation, nullptr) << moodName(c.mood);
        EXPECT_EQ(animation->keyPath, "transform.translation.y");
        EXPECT_DOUBLE_EQ(animation->from, -c.amplitude);
        EXPECT_DOUBLE_EQ(animation->to, c.amplitude);
        EXPECT_DOUBLE_EQ(animation->duration, c.duration);
        EXPECT_TRUE(animation->additive && animation->autoreverses && animation->repeatsForever);
        EXPECT_EQ(animation->timing, Timing::easeInEaseOut);
        EXPECT_TRUE(mascot->blinkScheduled());
    }
}

// The picker is asked for a range once, 2.6 to 5.5 s, and returns 3.0, so the blink is not running
// at 2.99 but is running at 3.0. Each 0.02 s tick then gives one curve value and one redraw. The
// tick after the seventh value ends the blink and asks the picker again for the next wait.
TEST_F(MascotFixture, BlinkRunsTheSevenValueCurveEveryTwoHundredthsThenWaitsAgain) {
    mascot->setMotion(true, false);
    ASSERT_TRUE(mascot->blinkScheduled());
    ASSERT_EQ(bounds.size(), 1u);
    EXPECT_EQ(bounds[0], std::make_pair(2.6, 5.5));
    clock->advance(2.99);
    EXPECT_FALSE(mascot->blinkRunning());
    clock->advance(0.01);
    ASSERT_TRUE(mascot->blinkRunning());
    std::vector<double> seen;
    int redraws = mascot->displayRequests();
    for (int step = 0; step < 7; ++step) {
        clock->advance(0.02);
        seen.push_back(mascot->blink());
    }
    EXPECT_EQ(seen, (std::vector<double>{0.35, 0.8, 1.0, 0.8, 0.45, 0.15, 0}));
    EXPECT_EQ(mascot->displayRequests(), redraws + 7);
    clock->advance(0.02);
    EXPECT_FALSE(mascot->blinkRunning());
    EXPECT_TRUE(mascot->blinkScheduled());
    EXPECT_EQ(bounds.size(), 2u);
}

// The picker returns 99, above the range, so the interval actually scheduled must equal
// maxBlinkInterval.
TEST_F(MascotFixture, BlinkIntervalStaysWithinItsRange) {
    nextInterval = 99;
    mascot->setMotion(true, false);
    EXPECT_DOUBLE_EQ(clock->scheduled.back(), MirlMascotView::maxBlinkInterval);
}

TEST_F(MascotFixture, PausedStopsBobbingAndARunningBlinkFinishesUnseen) {
    mascot->setMotion(true, false);
    // At 3.0 the blink starts, and 0.04 s later it is two frames into its curve.
    clock->advance(3.0);
    clock->advance(0.04);
    ASSERT_TRUE(mascot->blinkRunning());
    // Pausing removes the bob and the next-blink timer but lets the running curve finish; after
    // 0.2 s nothing is left on the clock.
    mascot->setMood(MirlMood::paused);
    EXPECT_EQ(bob(), nullptr);
    EXPECT_FALSE(mascot->blinkScheduled());
    EXPECT_TRUE(mascot->blinkRunning());
    clock->advance(0.2);
    EXPECT_FALSE(mascot->blinkRunning());
    EXPECT_EQ(mascot->blink(), 0);
    // A paused mascot does not go on blinking.
    EXPECT_FALSE(mascot->blinkScheduled());
    EXPECT_EQ(clock->pendingCount(), 0);
}

TEST_F(MascotFixture, ReduceMotionNeverBobsBlinksOrHops) {
    mascot->setMotion(true, false);
    clock->advance(3.0);
    clock->advance(0.04);
    ASSERT_GT(mascot->blink(), 0);
    // Unlike pausing, turning reduce motion on resets the blink to 0 at once.
    mascot->setMotion(true, true);
    EXPECT_EQ(mascot->blink(), 0);
    EXPECT_EQ(bob(), nullptr);
    EXPECT_FALSE(mascot->blinkScheduled());
    clock->advance(10);
    EXPECT_EQ(mascot->blink(), 0);
    mascot->hop();
    EXPECT_EQ(mascot->ensureLayer().animation("hop"), nullptr);
}

TEST_F(MascotFixture, NoLongerLiveStopsABlinkAndDropsTheTimers) {
    mascot->setMotion(true, false);
    // 3.02 starts a blink and runs one frame. Turning motion off must end it and leave no pending
    // timer.
    clock->advance(3.02);
    mascot->setMotion(false, false);
    clock->advance(10);
    EXPECT_EQ(mascot->blink(), 0);
    EXPECT_EQ(clock->pendingCount(), 0);
}

// The hop is added on top of the resting position, springing from 4 points back to 0. The duration
// is only checked to within 0.02 of 1.53.
TEST_F(MascotFixture, HopIsAnAdditiveSpringFromFourPoints) {
    mascot->setMotion(true, false);
    mascot->hop();
    const LayerAnimation* hop = mascot->ensureLayer().animation("hop");
    ASSERT_NE(hop, nullptr);
    EXPECT_TRUE(hop->isSpring && hop->additive);
    EXPECT_DOUBLE_EQ(hop->from, 4);
    EXPECT_DOUBLE_EQ(hop->to, 0);
    EXPECT_DOUBLE_EQ(hop->damping, 9);
    EXPECT_DOUBLE_EQ(hop->stiffness, 260);
    EXPECT_DOUBLE_EQ(hop->initialVelocity, 6);
    EXPECT_NEAR(hop->duration, 1.53, 0.02);
}

// Dropping the only strong reference must destroy the view although its timers are still pending.
// The advance afterwards fires those timers with the view gone.
TEST_F(MascotFixture, TimersDoNotKeepTheViewAlive) {
    mascot->setMotion(true, false);
    std::weak_ptr<MirlMascotView> weak = mascot;
    mascot.reset();
    EXPECT_TRUE(weak.expired());
    clock->advance(10);
}

}  // namespace
}  // namespace mirl::overlay
