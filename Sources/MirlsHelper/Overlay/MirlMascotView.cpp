/*
 * Runs the mascot view's motion and drawing. setMood and setMotion both lead into refreshMotion,
 * which drops the bob and the pending blink and then adds them back as the mood and motion flags
 * allow. A blink is a one-shot timer with a random delay followed by a repeating 0.02 s timer;
 * each tick steps blink_ through blinkCurve and redraws. draw centres a 64 unit square in the
 * bounds and passes blink_ to MirlArt. Both timers capture the view weakly, and the destructor
 * invalidates them.
 */
#include "MirlMascotView.hpp"

#include <algorithm>
#include <random>

#include "MirlArt.hpp"

namespace mirl::overlay {

MirlMascotView::MirlMascotView(Rect frame, std::shared_ptr<OverlayScheduler> scheduler,
                               Uniform uniform)
    : View(frame), scheduler_(std::move(scheduler)), uniform_(std::move(uniform)) {
    // Without an injected source, the lambda shares a Mersenne Twister seeded from
    // std::random_device, so the engine stays alive in every copy of uniform_.
    if (!uniform_) {
        auto engine = std::make_shared<std::mt19937>(std::random_device{}());
        uniform_ = [engine](double low, double high) {
            return std::uniform_real_distribution<double>(low, high)(*engine);
        };
    }
}

MirlMascotView::~MirlMascotView() {
    cancel(blinkTimer_);
    cancel(blinkFrames_);
}

void MirlMascotView::cancel(std::shared_ptr<OverlayTimer>& timer) {
    if (timer) {
        timer->invalidate();
        timer.reset();
    }
}

void MirlMascotView::setBotColor(const MirlBotColor& color) {
    if (color == botColor_) {
        return;
    }
    botColor_ = color;
    setNeedsDisplay();
}

void MirlMascotView::setMood(MirlMood mood) {
    if (mood == mood_) {
        return;
    }
    mood_ = mood;
    setNeedsDisplay();
    refreshMotion();
}

void MirlMascotView::setMotion(bool live, bool reduceMotion) {
    live_ = live;
    reduceMotion_ = reduceMotion;
    refreshMotion();
}

void MirlMascotView::refreshMotion() {
    Layer& layer = ensureLayer();
    layer.remove("bob");
    cancel(blinkTimer_);
    if (!live_ || reduceMotion_) {
        // A blink under way stops too, or its next frames would close the
        // eyes of a mascot that must keep still.
        cancel(blinkFrames_);
        blink_ = 0;
        setNeedsDisplay();
        return;
    }
    // Working bobs by 1.1 units each way over 0.9 s, and alert bobs by a tighter 0.6 over 0.45 s.
    // Other moods stand still. Additive puts the offset on top of the layer's own position.
    if (mood_ == MirlMood::working || mood_ == MirlMood::alert) {
        bool working = mood_ == MirlMood::working;
        LayerAnimation bob;
        bob.keyPath = "transform.translation.y";
        bob.from = working ? -1.1 : -0.6;
        bob.to = working ? 1.1 : 0.6;
        bob.duration = working ? 0.9 : 0.45;
        bob.additive = true;
        bob.autoreverses = true;
        bob.repeatsForever = true;
        bob.timing = Timing::easeInEaseOut;
        layer.add("bob", bob);
    }
    if (blinks()) {
        scheduleBlink();
    }
}

bool MirlMascotView::blinks() const {
    return live_ && !reduceMotion_ && mood_ != MirlMood::happy && mood_ != MirlMood::paused;
}

void MirlMascotView::hop() {
    if (!live_ || reduceMotion_) {
        return;
    }
    LayerAnimation spring;
    spring.keyPath = "transform.translation.y";
    spring.from = 4;
    spring.to = 0;
    spring.isSpring = true;
    spring.damping = 9;
    spring.stiffness = 260;
    spring.initialVelocity = 6;
    spring.mass = 1;
    spring.additive = true;
    // The duration is the settling time for these spring constants, so the animation lasts until
    // the spring comes to rest.
    spring.duration = LayerAnimation::springSettlingDuration(
        spring.mass, spring.stiffness, spring.damping, spring.initialVelocity);
    ensureLayer().add("hop", spring);
}

void MirlMascotView::scheduleBlink() {
    cancel(blinkTimer_);
    if (!scheduler_) {
        return;
    }
    // The clamp keeps an injected source that returns an out-of-range value, such as 7.0, within
    // 2.6 to 5.5 s.
    double interval = std::clamp(uniform_(minBlinkInterval, maxBlinkInterval), minBlinkInterval,
                                 maxBlinkInterval);
    std::weak_ptr<View> weak = weak_from_this();
    blinkTimer_ = scheduler_->schedule(interval, false, [weak] {
        if (auto view = std::static_pointer_cast<MirlMascotView>(weak.lock())) {
            view->runBlink();
        }
    });
}

void MirlMascotView::runBlink() {
    blinkStep_ = 0;
    cancel(blinkFrames_);
    if (!scheduler_) {
        return;
    }
    std::weak_ptr<View> weak = weak_from_this();
    blinkFrames_ = scheduler_->schedule(blinkFrameInterval, true, [weak] {
        if (auto view = std::static_pointer_cast<MirlMascotView>(weak.lock())) {
            view->blinkTick();
        }
    });
}

void MirlMascotView::blinkTick() {
    if (!live_) {
        cancel(blinkFrames_);
        return;
    }
    // Steps 0 to 6 each show one curve value. The eyes are fully shut on the third tick and open
    // again on the seventh, and the eighth tick ends the blink.
    if (blinkStep_ <= 6) {
        blink_ = blinkCurve[blinkStep_];
        ++blinkStep_;
        setNeedsDisplay();
        return;
    }
    cancel(blinkFrames_);
    // A mood without open eyes waits for the next refresh instead.
    if (blinks()) {
        scheduleBlink();
    }
}

void MirlMascotView::draw(cairo_t* cr) {
    Rect b = bounds();
    double scale = std::min(b.width, b.height) / 64.0;
    if (scale <= 0) {
        return;
    }
    cairo_save(cr);
    cairo_translate(cr, (b.width - 64 * scale) / 2, (b.height - 64 * scale) / 2);
    cairo_scale(cr, scale, scale);
    // Views narrower than 36 points get the small variant. For example, a 30 point view is drawn
    // at scale 30/64.
    MirlArt::draw(cr, botColor_, mood_, blink_, b.width < 36);
    cairo_restore(cr);
}

}  // namespace mirl::overlay
