#pragma once

// The mascot in the pill. It bobs while the bot works, blinks at random
// intervals and hops when the pill's content changes, but only while it is
// live (the pill is on screen) and the owner has not asked for reduced
// motion. Bob and hop are layer animations; a blink redraws seven times.
// Main thread only; its timers hold the view weakly.

#include <functional>
#include <memory>

#include "ControlOverlayVisual.hpp"
#include "MirlBotColor.hpp"
#include "OverlayScheduler.hpp"
#include "View.hpp"

namespace mirl::overlay {

class MirlMascotView : public View {
  public:
    // Draws a uniformly distributed value between the two bounds.
    using Uniform = std::function<double(double, double)>;

    // The blink curve, one value per 0.02 s step.
    static constexpr double blinkCurve[7] = {0.35, 0.8, 1.0, 0.8, 0.45, 0.15, 0};
    static constexpr double blinkFrameInterval = 0.02;
    static constexpr double minBlinkInterval = 2.6;
    static constexpr double maxBlinkInterval = 5.5;

    MirlMascotView(Rect frame, std::shared_ptr<OverlayScheduler> scheduler, Uniform uniform = {});
    ~MirlMascotView() override;

    bool isFlipped() const override { return true; }
    View* hitTest(const Point&) override { return nullptr; }

    const MirlBotColor& botColor() const { return botColor_; }
    // Redraws only when the colour changed.
    void setBotColor(const MirlBotColor& color);
    MirlMood mood() const { return mood_; }
    // Redraws and refreshes the motion when the mood changed.
    void setMood(MirlMood mood);
    bool live() const { return live_; }
    bool reduceMotion() const { return reduceMotion_; }
    // Sets liveness and the reduce-motion flag together, then refreshes the motion.
    void setMotion(bool live, bool reduceMotion);

    double blink() const { return blink_; }
    int blinkStep() const { return blinkStep_; }
    bool blinkScheduled() const { return blinkTimer_ && blinkTimer_->isValid(); }
    bool blinkRunning() const { return blinkFrames_ && blinkFrames_->isValid(); }

    void refreshMotion();
    void hop();
    void scheduleBlink();
    void runBlink();
    void blinkTick();

    void draw(cairo_t* cr) override;

  private:
    void cancel(std::shared_ptr<OverlayTimer>& timer);
    // Whether the current mood and motion settings call for blinking.
    bool blinks() const;

    MirlBotColor botColor_ = MirlBotColor::violet();
    MirlMood mood_ = MirlMood::working;
    double blink_ = 0;
    std::shared_ptr<OverlayTimer> blinkTimer_;
    std::shared_ptr<OverlayTimer> blinkFrames_;
    bool live_ = false;
    bool reduceMotion_ = false;
    int blinkStep_ = 0;
    std::shared_ptr<OverlayScheduler> scheduler_;
    Uniform uniform_;
};

}  // namespace mirl::overlay
