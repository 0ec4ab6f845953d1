/*
 * Runs the on-screen overlay shown while the bot controls the Mac: one pill panel with its view,
 * plus one borderless frame panel per screen. `apply` drives everything from a
 * `ControlOverlayVisual`. A hidden visual dismisses the overlay; any other ensures the windows
 * exist, restyles the frames, and either moves the already-shown pill or places it and fades it
 * in. `generation_` is bumped on every first presentation and every dismissal, so a fade-out
 * completion can tell that a newer presentation took its windows. Notification handlers capture
 * weak pointers and rebuild frames, track occlusion and follow the reduce-motion setting.
 * `visiblyPresented` combines that state into one check.
 */
#include "ControlOverlay.hpp"

#include <algorithm>
#include <cmath>

#include "BuildConstants.hpp"
#include "OverlayBridge.hpp"
#include "OverlayIndicatorAdapter.hpp"
#include "OverlayStyles.hpp"

namespace mirl::overlay {

namespace {

using Kind = ControlOverlayVisual::Kind;

// Holds the settings shared by the pill and the frame panels. Each caller then adds level-specific
// ones: shadow, appearance and mouse handling.
platform::PanelSettings overlaySettings(int level) {
    platform::PanelSettings settings;
    settings.level = level;
    settings.floatingPanel = true;
    settings.hidesOnDeactivate = false;
    settings.becomesKeyOnlyIfNeeded = true;
    settings.worksWhenModal = true;
    settings.collectionBehavior = platform::CollectionBehavior::canJoinAllSpaces |
                                  platform::CollectionBehavior::stationary |
                                  platform::CollectionBehavior::ignoresCycle |
                                  platform::CollectionBehavior::fullScreenAuxiliary;
    settings.opaque = false;
    settings.clearBackground = true;
    settings.movableByWindowBackground = false;
    settings.releasedWhenClosed = false;
    settings.animationBehaviorNone = true;
    // Other processes' screen captures must not see the overlay.
    settings.sharingType = platform::SharingType::none;
    settings.canBecomeKey = false;
    settings.canBecomeMain = false;
    return settings;
}

// Pulses opacity between 1 and 0.62 over 2.4 s, reversing and repeating forever. It uses the key
// "breath" so `refreshBreathing` can remove it again.
platform::LayerAnimation breathAnimation() {
    platform::LayerAnimation breath;
    breath.keyPath = "opacity";
    breath.values = {1, 0.62};
    breath.duration = 2.4;
    breath.autoreverses = true;
    breath.repeatCount = platform::LayerAnimation::forever;
    breath.timing = platform::TimingFunction::easeInEaseOut;
    return breath;
}

// The maximum edges are excluded, unlike `containsRect`. A pill centre on the border between two
// adjacent screens therefore matches only one of them.
bool containsPoint(const Rect& rect, double x, double y) {
    return x >= rect.minX() && x < rect.maxX() && y >= rect.minY() && y < rect.maxY();
}

// Rectangles that only touch share a zero-area strip, and that does not count as overlap.
bool overlaps(const Rect& a, const Rect& b) {
    auto overlap = a.intersection(b);
    return overlap && overlap->width > 0 && overlap->height > 0;
}

void removeAll(std::string& text, std::string_view what) {
    // After an erase the search resumes at the same index, so a match formed by joining the text
    // around the erased part is removed too. For example, "Foo.app" becomes "Foo".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
}

}  // namespace

// This defaults key holds the pill's stored anchor as [relative centre X, gap from the screen
// top].
std::string ControlOverlay::anchorKey() {
    return std::string(build::helperBundleIdentifier) + ".controlPill.anchor";
}

std::shared_ptr<ControlOverlay> ControlOverlay::create(OverlayDesktop desktop,
                                                       CallbackBox callbacks) {
    std::shared_ptr<ControlOverlay> overlay(
        new ControlOverlay(std::move(desktop), std::move(callbacks)));
    // Runs only once a `shared_ptr` owns the object, because `weak_from_this` would be empty
    // inside the constructor.
    overlay->observe();
    return overlay;
}

// Installs the factory that `OverlayBridge` uses. The factory reads `overlay` right after `hop`
// returns, so it relies on `hop` running the closure before returning; otherwise the adapter
// receives an empty pointer.
void ControlOverlay::registerOverlay(OverlayDesktop desktop,
                                     std::function<void(const std::function<void()>&)> hop) {
    OverlayBridge::make = [desktop, hop](
                              std::function<void()> takeOver, std::function<void()> handBack,
                              std::function<void()> stop) -> std::shared_ptr<ControlIndicator> {
        std::shared_ptr<ControlOverlay> overlay;
        hop([&] {
            overlay = create(
                desktop, CallbackBox{std::move(takeOver), std::move(handBack), std::move(stop)});
        });
        return std::make_shared<OverlayIndicatorAdapter>(overlay, hop);
    };
}

ControlOverlay::ControlOverlay(OverlayDesktop desktop, CallbackBox callbacks)
    : desktop_(std::move(desktop)), callbacks_(std::move(callbacks)) {}

ControlOverlay::~ControlOverlay() {
    // Cancels the done timer first so it cannot fire during teardown. Clearing the observer tokens
    // then stops further notifications before the panels are ordered out.
    cancelDoneTimer();
    observers_.clear();
    for (auto& panel : framePanels_) {
        panel->panel().orderOut();
    }
    if (pillPanel_) {
        pillPanel_->panel().orderOut();
    }
}

void ControlOverlay::observe() {
    // The handlers capture a weak pointer, so they do not keep the overlay alive and do nothing
    // once it is gone.
    std::weak_ptr<ControlOverlay> weak = weak_from_this();
    auto& center = desktop_.notifications;
    observers_.push_back(center.observe(platform::Notification::screenParametersChanged,
                                        [weak](const platform::NotificationInfo&) {
                                            if (auto self = weak.lock()) {
                                                self->screensChanged();
                                            }
                                        }));
    observers_.push_back(center.observe(platform::Notification::windowOcclusionChanged,
                                        [weak](const platform::NotificationInfo& info) {
                                            if (auto self = weak.lock()) {
                                                self->occlusionChanged(info);
                                            }
                                        }));
    observers_.push_back(center.observe(platform::Notification::accessibilityDisplayOptionsChanged,
                                        [weak](const platform::NotificationInfo&) {
                                            if (auto self = weak.lock()) {
                                                self->motionPreferenceChanged();
                                            }
                                        }));
}

bool ControlOverlay::reduceMotion() {
    return desktop_.workspace.accessibilityDisplayShouldReduceMotion();
}

// Returns nothing when the bundle ID resolves to no application. `show` then clears the app name,
// while `update` keeps the previous one.
std::optional<std::string> ControlOverlay::appDisplayName(const std::string& bundleId) {
    auto path = desktop_.workspace.urlForApplication(bundleId);
    if (!path) {
        return std::nullopt;
    }
    std::string name = desktop_.workspace.displayName(*path);
    removeAll(name, ".app");
    return name;
}

// Priority runs: non-empty activity text, then the app name, then the generic text. For example,
// "is using your Mac · Safari".
std::string ControlOverlay::actingText() const {
    if (activity_ && !activity_->empty()) {
        return *activity_;
    }
    if (!appName_) {
        return "is using your Mac";
    }
    return "is using your Mac \u00B7 " + *appName_;
}

void ControlOverlay::show(const Session& session) {
    auto name = appDisplayName(session.bundleId);
    // An empty bot name falls back to `defaultBotName`. Clearing the activity means the pill
    // starts with the generic or app text.
    botName_ = session.botName.empty() ? defaultBotName : session.botName;
    appName_ = name;
    activity_.reset();
    apply(ControlOverlayVisual::botActing(botName_, actingText()));
}

void ControlOverlay::update(ControlState state, const std::optional<Frame>& frame) {
    if (frame) {
        if (auto name = appDisplayName(frame->bundleId)) {
            appName_ = name;
        }
    }
    switch (state) {
        case ControlState::controlling:
            // While an approval prompt is on screen, a controlling update leaves it in place so
            // its approve and deny buttons stay reachable.
            if (visual_.kind == Kind::waitingApproval && presented_) {
                return;
            }
            apply(ControlOverlayVisual::botActing(botName_, actingText()));
            return;
        case ControlState::human:
            apply(ControlOverlayVisual::humanInControl(botName_));
            return;
        case ControlState::stopped:
            apply(ControlOverlayVisual::stopping(botName_));
            return;
        case ControlState::idle:
            apply(ControlOverlayVisual::hidden());
            return;
    }
}

std::vector<std::uint32_t> ControlOverlay::excludedWindowIDs() {
    std::vector<std::uint32_t> ids;
    // Panels whose `windowNumber` is not positive are left out.
    if (pillPanel_ && pillPanel_->windowNumber() > 0) {
        ids.push_back(pillPanel_->windowNumber());
    }
    for (const auto& panel : framePanels_) {
        if (panel->windowNumber() > 0) {
            ids.push_back(panel->windowNumber());
        }
    }
    return ids;
}

void ControlOverlay::presentActivity(const std::optional<std::string>& text) {
    if (!text) {
        activity_.reset();
    } else {
        // Newlines become spaces and the text is trimmed of spaces and tabs. All-blank text
        // becomes empty, which `actingText` treats as no activity.
        std::string cleaned = *text;
        std::replace(cleaned.begin(), cleaned.end(), '\n', ' ');
        auto first = cleaned.find_first_not_of(" \t");
        auto last = cleaned.find_last_not_of(" \t");
        activity_ =
            first == std::string::npos ? std::string() : cleaned.substr(first, last - first + 1);
    }
    // Other visuals keep the new text until the next bot-acting visual is built.
    if (visual_.kind == Kind::botActing) {
        apply(ControlOverlayVisual::botActing(botName_, actingText()));
    }
}

void ControlOverlay::presentBotColor(const std::string& color) {
    // An unknown color name falls back to violet. Without a pill view yet, the color is passed to
    // the view by the next `apply`.
    botColor_ = MirlBotColor::named(color).value_or(MirlBotColor::violet());
    if (pillView_) {
        pillView_->mascot()->setBotColor(botColor_);
    }
}

void ControlOverlay::presentApproval(const std::string& summary, std::function<void()> approve,
                                     std::function<void()> deny) {
    // The pill's approve and deny buttons read these members at click time through `answer`, so
    // the latest `presentApproval` decides what they do.
    onApprove_ = std::move(approve);
    onDeny_ = std::move(deny);
    apply(ControlOverlayVisual::waitingApproval(botName_, summary));
}

void ControlOverlay::cancelDoneTimer() {
    if (doneTimer_) {
        doneTimer_->invalidate();
        doneTimer_.reset();
    }
}

void ControlOverlay::apply(const ControlOverlayVisual& visual) {
    if (visual.isHidden()) {
        dismiss();
        return;
    }
    // Any visible visual cancels a pending automatic hide from an earlier done visual.
    cancelDoneTimer();
    bool wasPresented = presented_;
    visual_ = visual;
    ensureWindows();
    // If the pill panel could not be made, nothing is shown and `presented_` stays false, so the
    // next `apply` tries again.
    if (!pillPanel_ || !pillView_) {
        return;
    }
    bool reduce = reduceMotion();
    double width = pillView_->apply(visual, botColor_, wasPresented, reduce);
    styleFrames(visual, wasPresented);

    // Already shown: the pill keeps its horizontal centre and is resized around it. For a pill at
    // x = 100, width 300 (centre 250), a new width of 200 gives x = 150. Clamping then keeps it on
    // its screen, with a 0.22 s move unless motion is reduced.
    if (wasPresented) {
        Rect current = pillPanel_->frame();
        Rect resized{current.x + current.width / 2 - width / 2, current.y, width, current.height};
        auto screen = pillPanel_->panel().screen();
        if (!screen) {
            screen = desktop_.panels.mainScreen();
        }
        std::optional<platform::AnimationTiming> move;
        if (!reduce) {
            move = platform::AnimationTiming{0.22, platform::TimingFunction::easeOut};
        }
        pillPanel_->setFrame(clamp(resized, screen), move);
    } else {
        // The new generation makes any fade-out still completing from `dismiss` leave these panels
        // on screen.
        ++generation_;
        pillPanel_->setFrame(initialPillFrame(width));
        for (auto& panel : framePanels_) {
            panel->panel().setAlphaValue(1);
            panel->panel().orderFrontRegardless();
        }
        pillPanel_->panel().setAlphaValue(1);
        pillPanel_->panel().orderFrontRegardless();
        presented_ = true;
        if (!reduce) {
            animateEntrance();
        }
        // Later visual changes re-evaluate breathing in `styleFrames`, which does it only once
        // `presented_` is set.
        refreshBreathing(breathes(visual, reduce));
    }

    // A done visual hides itself after `doneDelay`. The weak capture makes the timer harmless if
    // the overlay is gone.
    if (visual.kind == Kind::done) {
        std::weak_ptr<ControlOverlay> weak = weak_from_this();
        doneTimer_ = desktop_.scheduler->schedule(doneDelay, false, [weak] {
            if (auto self = weak.lock()) {
                self->apply(ControlOverlayVisual::hidden());
            }
        });
    }
}

void ControlOverlay::dismiss() {
    cancelDoneTimer();
    visual_ = ControlOverlayVisual::hidden();
    // An overlay that is not presented has nothing to fade, but the visual is still reset and the
    // timer cancelled.
    if (!presented_) {
        return;
    }
    presented_ = false;
    // The new generation is the value the completion compares against in `finishDismiss`.
    std::int64_t noted = ++generation_;
    std::vector<std::shared_ptr<OverlayPanel>> faded;
    if (pillPanel_) {
        faded.push_back(pillPanel_);
    }
    faded.insert(faded.end(), framePanels_.begin(), framePanels_.end());
    auto fadeOut = [&faded] {
        for (auto& panel : faded) {
            panel->panel().setAlphaValue(0);
        }
    };
    if (reduceMotion()) {
        // Without motion nothing fades, so the panels leave at once.
        fadeOut();
        finishDismiss(noted, faded);
        return;
    }
    // The completion waits on the desktop's run loop, which may outlive the
    // desktop; holding its panels there would keep them past the desktop.
    std::weak_ptr<ControlOverlay> weak = weak_from_this();
    // The completion holds only weak panels, and panels already destroyed by then are skipped.
    std::vector<std::weak_ptr<OverlayPanel>> fading(faded.begin(), faded.end());
    desktop_.panels.runAnimationGroup(
        platform::AnimationTiming{0.18, platform::TimingFunction::easeOut}, fadeOut,
        [weak, noted, fading] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            std::vector<std::shared_ptr<OverlayPanel>> still;
            for (const auto& panel : fading) {
                if (auto alive = panel.lock()) {
                    still.push_back(std::move(alive));
                }
            }
            self->finishDismiss(noted, still);
        });
}

// Orders the faded panels out and stops the mascot, the spinner and the breathing. It does nothing
// if `generation_` moved on since the dismissal began.
void ControlOverlay::finishDismiss(std::int64_t noted,
                                   const std::vector<std::shared_ptr<OverlayPanel>>& faded) {
    // A presentation that began during the fade keeps its windows.
    if (generation_ != noted) {
        return;
    }
    for (const auto& panel : faded) {
        panel->panel().orderOut();
    }
    if (pillView_) {
        // Switches the mascot's motion off while keeping its own reduce-motion setting.
        pillView_->mascot()->setMotion(false, pillView_->mascot()->reduceMotion());
        if (pillView_->spinner()) {
            pillView_->spinner()->stopAnimation();
        }
    }
    refreshBreathing(false);
}

void ControlOverlay::ensureWindows() {
    // Frames are rebuilt whenever their count differs from the screen count, so a frame panel that
    // failed to build is retried on every `apply`.
    if (framePanels_.size() != desktop_.panels.screens().size()) {
        rebuildFrames();
    }
    if (pillPanel_) {
        return;
    }
    // The pill is built once at 300 points wide and stays transparent until `apply` sizes it,
    // places it and raises its alpha.
    auto panel = desktop_.panels.makePanel(Rect{0, 0, 300, PillView::height});
    if (!panel) {
        return;
    }
    platform::PanelSettings settings = overlaySettings(pillLevel);
    settings.hasShadow = true;
    settings.darkAppearance = true;
    panel->configure(settings);
    panel->setAlphaValue(0);
    auto window = OverlayPanel::create(std::move(panel));
    Rect content = window->frame();
    auto pill =
        std::make_shared<PillView>(Rect{0, 0, content.width, content.height}, desktop_.scheduler);
    pill->stopHint = desktop_.stopHint;
    pill->makeLive();

    std::weak_ptr<ControlOverlay> weak = weak_from_this();
    // Builds a button action from a pointer to a `CallbackBox` member. The callback is read when
    // clicked and copied before it runs, and `self` keeps the overlay alive for the call.
    auto relay = [weak](std::function<void()> CallbackBox::*callback) {
        return [weak, callback] {
            auto self = weak.lock();
            if (self && self->callbacks_.*callback) {
                auto run = self->callbacks_.*callback;
                run();
            }
        };
    };
    // Works like `relay` but reads the overlay's own approval members, which `presentApproval`
    // replaces.
    auto answer = [weak](std::function<void()> ControlOverlay::*callback) {
        return [weak, callback] {
            auto self = weak.lock();
            if (self && self.get()->*callback) {
                auto run = self.get()->*callback;
                run();
            }
        };
    };
    pill->actions = {relay(&CallbackBox::takeOver), relay(&CallbackBox::handBack),
                     relay(&CallbackBox::stop), answer(&ControlOverlay::onApprove_),
                     answer(&ControlOverlay::onDeny_)};
    // Finishing a drag stores the pill's new anchor and snaps the pill back inside its screen.
    pill->onDragEnded = [weak] {
        if (auto self = weak.lock()) {
            self->saveAnchor();
        }
    };
    window->setContent(pill);
    pillPanel_ = std::move(window);
    pillView_ = std::move(pill);
}

void ControlOverlay::rebuildFrames() {
    // The old panels are ordered out before being dropped. A screen whose panel cannot be made is
    // skipped, leaving fewer frames than screens.
    for (auto& panel : framePanels_) {
        panel->panel().orderOut();
    }
    std::vector<std::shared_ptr<OverlayPanel>> panels;
    std::vector<std::shared_ptr<FrameView>> views;
    for (const platform::Screen& screen : desktop_.panels.screens()) {
        auto panel = desktop_.panels.makePanel(screen.frame);
        if (!panel) {
            continue;
        }
        platform::PanelSettings settings = overlaySettings(frameLevel);
        settings.ignoresMouseEvents = true;
        settings.hasShadow = false;
        settings.darkAppearance = false;
        panel->configure(settings);
        panel->setAlphaValue(0);
        auto window = OverlayPanel::create(std::move(panel));
        auto view =
            std::make_shared<FrameView>(Rect{0, 0, screen.frame.width, screen.frame.height});
        view->autoresizing = widthSizable | heightSizable;
        window->setContent(view);
        panels.push_back(std::move(window));
        views.push_back(std::move(view));
    }
    framePanels_ = std::move(panels);
    frameViews_ = std::move(views);
    // New views start without the current style, so they are styled at once with no fade.
    styleFrames(visual_, false);
}

// Breathing runs only while the bot acts or waits for approval, and never with reduced motion.
bool ControlOverlay::breathes(const ControlOverlayVisual& visual, bool reduce) const {
    return (visual.kind == Kind::botActing || visual.kind == Kind::waitingApproval) && !reduce;
}

void ControlOverlay::refreshBreathing(bool breathe) {
    // The frame view fills its panel, so the panel's content layer is its layer.
    for (auto& panel : framePanels_) {
        auto layer = panel->panel().contentLayer();
        // Removing first keeps repeated calls from stacking animations; passing false only
        // removes.
        layer->removeAnimation("breath");
        if (breathe) {
            layer->addAnimation(breathAnimation(), "breath");
        }
    }
}

void ControlOverlay::styleFrames(const ControlOverlayVisual& visual, bool animated) {
    FrameStyle style = frameStyleFor(visual.kind);
    bool reduce = reduceMotion();
    for (size_t i = 0; i < frameViews_.size(); ++i) {
        auto& view = frameViews_[i];
        // Views already in the target style are left alone, so they get no needless crossfade.
        if (view->style() == style) {
            continue;
        }
        if (animated && !reduce) {
            platform::LayerAnimation fade;
            fade.kind = platform::LayerAnimation::Kind::transition;
            fade.transitionType = "fade";
            fade.duration = 0.22;
            fade.timing = platform::TimingFunction::easeOut;
            framePanels_[i]->panel().contentLayer()->addAnimation(fade, "style");
        }
        view->setStyle(style);
    }
    // A hidden overlay gets no breathing from restyles made before it is presented.
    if (presented_) {
        refreshBreathing(breathes(visual, reduce));
    }
}

// The pill fades in and slides 8 points into place over 0.22 s, while each frame fades in over
// 0.25 s.
void ControlOverlay::animateEntrance() {
    platform::LayerAnimation opacity;
    opacity.keyPath = "opacity";
    opacity.values = {0, 1};
    opacity.duration = 0.22;
    opacity.timing = platform::TimingFunction::easeOut;
    platform::LayerAnimation rise;
    rise.keyPath = "transform.translation.y";
    rise.values = {8, 0};
    rise.duration = 0.22;
    rise.timing = platform::TimingFunction::easeOut;
    platform::LayerAnimation group;
    group.kind = platform::LayerAnimation::Kind::group;
    group.animations = {opacity, rise};
    group.duration = 0.22;
    group.timing = platform::TimingFunction::easeOut;
    pillPanel_->panel().contentLayer()->addAnimation(group, "entrance");

    platform::LayerAnimation frameIn = opacity;
    frameIn.duration = 0.25;
    for (auto& panel : framePanels_) {
        panel->panel().contentLayer()->addAnimation(frameIn, "entrance");
    }
}

// Returns the main screen, else the first screen, else nothing when no screens are reported.
std::optional<platform::Screen> ControlOverlay::mainOrFirstScreen() {
    if (auto main = desktop_.panels.mainScreen()) {
        return main;
    }
    auto screens = desktop_.panels.screens();
    if (screens.empty()) {
        return std::nullopt;
    }
    return screens.front();
}

Rect ControlOverlay::initialPillFrame(double width) {
    constexpr double height = PillView::height;
    auto screen = mainOrFirstScreen();
    if (!screen) {
        return {0, 0, width, height};
    }
    // On a 1440×900 screen whose visible frame ends at 875, the menu band is 25. With no safe-area
    // inset the gap is max(25, 24) + 8 = 33, and a 300-wide pill lands at x = 570.
    double menuBand = screen->frame.maxY() - screen->visibleFrame.maxY();
    double topGap = std::max(std::max(screen->safeAreaTopInset, menuBand), 24.0) + 8;
    double relativeX = 0.5;
    if (auto stored = desktop_.defaults.object(anchorKey())) {
        const JSONValue::Array* values = stored->array();
        if (values && values->size() == 2) {
            auto x = (*values)[0].number();
            auto gap = (*values)[1].number();
            // A stored anchor replaces the default position, with its gap kept at 4 or more. The
            // relative X is not range-checked; `clamp` keeps the pill on screen.
            if (x && gap) {
                relativeX = *x;
                topGap = std::max(*gap, 4.0);
            }
        }
    }
    Rect frame{screen->frame.minX() + relativeX * screen->frame.width - width / 2,
               screen->frame.maxY() - topGap - height, width, height};
    return clamp(frame, screen);
}

// Limits the frame to the screen inset by 6 points at the sides and 4 at the top and bottom. The
// minimum is applied last, so a 300-wide pill at x = 1300 on a 1440-wide screen moves to x = 1434
// − 300 = 1134.
Rect ControlOverlay::clamp(const Rect& frame, const std::optional<platform::Screen>& screen) {
    if (!screen) {
        return frame;
    }
    Rect limit{screen->frame.x + 6, screen->frame.y + 4, screen->frame.width - 12,
               screen->frame.height - 8};
    Rect clamped = frame;
    clamped.x = std::max(clamped.x, limit.minX());
    clamped.x = std::min(clamped.x, limit.maxX() - clamped.width);
    clamped.y = std::max(clamped.y, limit.minY());
    clamped.y = std::min(clamped.y, limit.maxY() - clamped.height);
    return clamped;
}

void ControlOverlay::saveAnchor() {
    if (!pillPanel_) {
        return;
    }
    Rect pill = pillPanel_->frame();
    double centreX = pill.x + pill.width / 2;
    double centreY = pill.y + pill.height / 2;
    // The home screen is the one containing the pill's centre, falling back to the panel's own
    // screen.
    std::optional<platform::Screen> home;
    for (const auto& screen : desktop_.panels.screens()) {
        if (containsPoint(screen.frame, centreX, centreY)) {
            home = screen;
            break;
        }
    }
    if (!home) {
        home = pillPanel_->panel().screen();
    }
    // A zero width would divide by zero in the relative X below.
    if (!home || home->frame.width <= 0) {
        return;
    }
    // Stores the same pair that `initialPillFrame` reads. A centre at 720 on a 1440-wide screen
    // stores 0.5.
    desktop_.defaults.set(anchorKey(),
                          JSONValue::Array{(centreX - home->frame.minX()) / home->frame.width,
                                           home->frame.maxY() - pill.maxY()});
    pillPanel_->setFrame(clamp(pill, home));
}

// Rebuilds the frames for the new screen layout. If presented, it shows the new frames and moves
// the pill to the first screen it overlaps, or to the main screen.
void ControlOverlay::screensChanged() {
    rebuildFrames();
    if (!presented_) {
        return;
    }
    for (auto& panel : framePanels_) {
        panel->panel().setAlphaValue(1);
        panel->panel().orderFrontRegardless();
    }
    if (pillPanel_) {
        Rect pill = pillPanel_->frame();
        std::optional<platform::Screen> target;
        for (const auto& screen : desktop_.panels.screens()) {
            if (overlaps(screen.frame, pill)) {
                target = screen;
                break;
            }
        }
        if (!target) {
            target = desktop_.panels.mainScreen();
        }
        pillPanel_->setFrame(clamp(pill, target));
    }
    styleFrames(visual_, false);
}

void ControlOverlay::occlusionChanged(const platform::NotificationInfo& info) {
    if (!info.window) {
        return;
    }
    // Only the overlay's own panels are tracked. The frame panels are checked after the pill, and
    // the last match wins.
    std::uint32_t number = *info.window;
    OverlayPanel* ours = nullptr;
    if (pillPanel_ && pillPanel_->windowNumber() == number) {
        ours = pillPanel_.get();
    }
    for (auto& panel : framePanels_) {
        if (panel->windowNumber() == number) {
            ours = panel.get();
        }
    }
    if (!ours) {
        return;
    }
    if (info.occlusionVisible) {
        occludedWindows_.erase(number);
    } else if (ours->panel().isVisible()) {
        occludedWindows_.insert(number);
    }
}

void ControlOverlay::motionPreferenceChanged() {
    if (!presented_) {
        return;
    }
    bool reduce = reduceMotion();
    if (pillView_) {
        // Keeps the mascot's live state and changes only its reduce-motion setting.
        pillView_->mascot()->setMotion(pillView_->mascot()->live(), reduce);
    }
    refreshBreathing(breathes(visual_, reduce));
}

// Reports true only when the overlay is presented with a visible visual and the pill is visible,
// above 0.99 alpha, on the active space, on a screen and not occluded. There must also be one
// frame panel per screen, each visible, opaque and not occluded, so a fade in progress or zero
// screens gives false.
bool ControlOverlay::visiblyPresented() const {
    if (!presented_ || visual_.isHidden() || !pillPanel_) {
        return false;
    }
    const platform::Panel& pill = pillPanel_->panel();
    if (!pill.isVisible() || !(pill.alphaValue() > 0.99) || !pill.isOnActiveSpace() ||
        !pill.screen() || occludedWindows_.count(pill.windowNumber()) > 0) {
        return false;
    }
    auto screenCount = desktop_.panels.screens().size();
    if (screenCount == 0 || framePanels_.size() != screenCount) {
        return false;
    }
    return std::all_of(framePanels_.begin(), framePanels_.end(), [this](const auto& panel) {
        const platform::Panel& frame = panel->panel();
        return frame.isVisible() && frame.alphaValue() > 0.99 &&
               occludedWindows_.count(frame.windowNumber()) == 0;
    });
}

}  // namespace mirl::overlay
