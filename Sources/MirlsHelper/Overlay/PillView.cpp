/*
 * Builds and updates the control pill's content. apply maps a visual's kind to a mascot mood, a
 * chrome accent and a newly built row, then swaps that row in, cross-fading when asked. The row
 * holds text plus buttons, a spinner or a check mark. buildContent clears the previous row's
 * label, buttons and spinner before row lays out the new one from left to right and reports its
 * width; apply offsets that width by contentX and caps it at maxWidth. Buttons hold only weak
 * references and read actions when pressed. The mouse handlers move the host window by the
 * pointer's screen offset.
 */
#include "PillView.hpp"

#include <algorithm>
#include <cmath>

namespace mirl::overlay {

namespace {

// Gives each kind a distinct number so apply can tell when the kind changed; since shownKind_
// starts at -1, the first apply always counts as a change, even for hidden (0).
int kindNumber(ControlOverlayVisual::Kind kind) {
    using Kind = ControlOverlayVisual::Kind;
    switch (kind) {
        case Kind::botActing:
            return 1;
        case Kind::humanInControl:
            return 2;
        case Kind::waitingApproval:
            return 3;
        case Kind::stopping:
            return 4;
        case Kind::done:
            return 5;
        case Kind::hidden:
            return 0;
    }
    // Reached only for a value outside the listed enumerators, such as one made by a cast.
    return 0;
}

// Stopping and hidden share the still mood, as does any value outside the enumerators.
MirlMood moodFor(ControlOverlayVisual::Kind kind) {
    using Kind = ControlOverlayVisual::Kind;
    switch (kind) {
        case Kind::botActing:
            return MirlMood::working;
        case Kind::humanInControl:
            return MirlMood::paused;
        case Kind::waitingApproval:
            return MirlMood::alert;
        case Kind::stopping:
            return MirlMood::still;
        case Kind::done:
            return MirlMood::happy;
        case Kind::hidden:
            return MirlMood::still;
    }
    return MirlMood::still;
}

// compare limits the length to the text, so a text shorter than the prefix never matches, while an
// empty prefix always does.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The name or headline run is semibold; the trailing run is regular at the same size.
constexpr Font kNameFont{13, FontWeight::semibold};
constexpr Font kRunFont{13, FontWeight::regular};

}  // namespace

// Subviews are stacked back to front: backdrop, drawn chrome, then the mascot. Effect and chrome
// follow the pill's size, while the mascot keeps a fixed 30-point square ending at x 38, 8 points
// left of contentX. Content rows added later sit above all three.
PillView::PillView(Rect frame, std::shared_ptr<OverlayScheduler> scheduler,
                   MirlMascotView::Uniform uniform)
    : View(frame), scheduler_(std::move(scheduler)) {
    effect_ = std::make_shared<PassthroughEffectView>(bounds());
    effect_->autoresizing = widthSizable | heightSizable;
    chrome_ = std::make_shared<PillChromeView>(bounds());
    chrome_->autoresizing = widthSizable | heightSizable;
    mascot_ =
        std::make_shared<MirlMascotView>(Rect{8, 6.5, 30, 30}, scheduler_, std::move(uniform));
    addSubview(effect_);
    addSubview(chrome_);
    addSubview(mascot_);
}

// Pending fade timers are invalidated so none fires after the pill is destroyed; each timer's
// closure holds the old row it would remove.
PillView::~PillView() {
    for (auto& fade : fades_) {
        fade->invalidate();
    }
}

void PillView::makeLive() {
    Layer& pillLayer = ensureLayer();
    // 22 is half the 44-point height, so with masksToBounds the layer clips everything to a
    // capsule.
    pillLayer.cornerRadius = 22;
    pillLayer.continuousCorners = true;
    pillLayer.masksToBounds = true;
    mascot_->ensureLayer();
}

AttributedText PillView::contentText(const ControlOverlayVisual& visual) {
    using Kind = ControlOverlayVisual::Kind;
    const std::string& name = visual.botName;
    switch (visual.kind) {
        case Kind::botActing: {
            // Text that reads on from the name, such as "is typing", follows after a plain space;
            // other text, such as "Opened Mail", gets a separator after the name.
            bool readsOn = startsWith(visual.text, "is ") || startsWith(visual.text, "wants ");
            return {
                {name, kNameFont, primaryText()},
                {std::string(readsOn ? " " : " \u00B7 ") + visual.text, kRunFont, secondaryText()}};
        }
        case Kind::humanInControl:
            return {{"You're in control", kNameFont, primaryText()},
                    {" \u00B7 " + name + " is paused", kRunFont, secondaryText()}};
        case Kind::waitingApproval: {
            // A text that already starts with the name loses that prefix so the name is not shown
            // twice: name "Bo" and text "Bo wants to send" give the runs "Bo" and " wants to
            // send". An empty name never strips, so the text gets a leading space instead.
            std::string rest = !name.empty() && startsWith(visual.text, name)
                                   ? visual.text.substr(name.size())
                                   : " " + visual.text;
            return {{name, kNameFont, primaryText()}, {rest, kRunFont, summaryText()}};
        }
        case Kind::stopping:
            // One secondary-coloured run with no semibold name.
            return {{"Stopping " + name + "\u2026", kRunFont, secondaryText()}};
        case Kind::done:
            return {{name + " is done", kNameFont, primaryText()}};
        case Kind::hidden:
            return {};
    }
    return {};
}

// Returns the panel width as the row width plus contentX, capped at maxWidth: a 400-point row
// gives min(446, 580) = 446.
double PillView::apply(const ControlOverlayVisual& visual, const MirlBotColor& color, bool animated,
                       bool reduceMotion) {
    mascot_->setBotColor(color);
    // The old kind number is kept so the mascot hops only when the kind changes, not when only the
    // text changes.
    int oldKind = shownKind_;
    shownKind_ = kindNumber(visual.kind);

    double rowWidth = 0;
    std::shared_ptr<PassthroughView> next = buildContent(visual, rowWidth);
    // The row starts right of the mascot and spans the full pill height.
    next->setFrame({contentX, 0, rowWidth, height});

    // Only the approval state gets an accent, which the chrome draws as a wash and a tinted inner
    // outline; every other state clears it.
    chrome_->accent = visual.kind == ControlOverlayVisual::Kind::waitingApproval
                          ? std::optional<std::uint32_t>(approvalAccent)
                          : std::nullopt;
    chrome_->setNeedsDisplay();

    mascot_->setMood(moodFor(visual.kind));
    // Mascot motion is switched on only once the pill is in a window.
    if (window()) {
        mascot_->setMotion(true, reduceMotion);
    }
    swapContent(std::move(next), animated, reduceMotion, oldKind != shownKind_);
    return std::min(rowWidth + contentX, maxWidth);
}

void PillView::swapContent(std::shared_ptr<PassthroughView> next, bool animated, bool reduceMotion,
                           bool kindChanged) {
    // content_ points at the new row at once, even while the old row is still fading out.
    std::shared_ptr<PassthroughView> old = content_;
    content_ = next;
    // An immediate swap happens without animation, under reduced motion, or on the first apply
    // when there is no old row. This path returns before the mascot hop.
    if (!animated || reduceMotion || !old) {
        if (old) {
            old->removeFromSuperview();
        }
        addSubview(next);
        return;
    }
    // The new row starts transparent so it cannot show at full opacity before its fade-in is
    // attached.
    next->alpha = 0;
    addSubview(next);
    // One fade for both rows; the old row leaves when it has ended.
    LayerAnimation fadeOut;
    fadeOut.keyPath = "opacity";
    fadeOut.from = 1;
    fadeOut.to = 0;
    fadeOut.duration = contentFadeDuration;
    fadeOut.timing = Timing::easeOut;
    LayerAnimation fadeIn = fadeOut;
    fadeIn.from = 0;
    fadeIn.to = 1;
    old->ensureLayer().add("opacity", fadeOut);
    next->ensureLayer().add("opacity", fadeIn);
    // The views' own alphas are set to the end values so each row keeps its final opacity after
    // the layer animations finish.
    old->alpha = 0;
    next->alpha = 1;
    // Finished timers are pruned before the new one is added, so fades_ holds only timers that may
    // still fire. The closure keeps the old row alive until it removes it; without a scheduler the
    // old row is removed at once.
    if (scheduler_) {
        fades_.erase(std::remove_if(fades_.begin(), fades_.end(),
                                    [](const auto& fade) { return !fade->isValid(); }),
                     fades_.end());
        fades_.push_back(scheduler_->schedule(contentFadeDuration, false,
                                              [old] { old->removeFromSuperview(); }));
    } else {
        old->removeFromSuperview();
    }
    if (kindChanged) {
        mascot_->hop();
    }
}

std::shared_ptr<PassthroughView> PillView::buildContent(const ControlOverlayVisual& visual,
                                                        double& width) {
    using Kind = ControlOverlayVisual::Kind;
    // The old row's spinner is stopped and released, and buttons_ and label_ are cleared, so the
    // accessors only report parts of the row being built; row fills label_ and buttons_ again.
    if (spinner_) {
        spinner_->stopAnimation();
        spinner_.reset();
    }
    buttons_.clear();
    label_.reset();
    AttributedText text = contentText(visual);
    // Each layout is {maximum text width, gap after the text, right padding}.
    switch (visual.kind) {
        case Kind::botActing:
            // Take over and Stop stay enabled after a press; only this row's buttons and the
            // human-in-control Stop carry stopHint.
            return row(text, {300, 14, 7},
                       {makeButton(PillButtonStyle::secondary, "Take over", "hand.raised.fill",
                                   std::nullopt, Press::takeOver, false),
                        makeButton(PillButtonStyle::danger, "Stop", "stop.fill", stopHint,
                                   Press::stop, false)},
                       width);
        case Kind::humanInControl:
            // Hand back disables itself when pressed, so another click cannot fire it before the
            // next apply replaces the row.
            return row(text, {280, 14, 7},
                       {makeButton(PillButtonStyle::primary, "Hand back", "play.fill", std::nullopt,
                                   Press::handBack, true),
                        makeButton(PillButtonStyle::danger, "Stop", "stop.fill", stopHint,
                                   Press::stop, false)},
                       width);
        case Kind::waitingApproval:
            // Deny and Allow each disable only themselves when pressed; Stop uses the icon style
            // and has no hint.
            return row(text, {280, 14, 7},
                       {makeButton(PillButtonStyle::secondary, "Deny", "xmark", std::nullopt,
                                   Press::deny, true),
                        makeButton(PillButtonStyle::amber, "Allow", "checkmark", std::nullopt,
                                   Press::approve, true),
                        makeButton(PillButtonStyle::dangerIcon, "Stop", "stop.fill", std::nullopt,
                                   Press::stop, false)},
                       width);
        case Kind::stopping: {
            // spinner_ keeps the spinner so the next buildContent can stop it; it only starts
            // spinning if the pill is already in a window.
            spinner_ = std::make_shared<PillSpinner>(Rect{0, 0, 16, 16});
            if (window()) {
                spinner_->startAnimation();
            }
            return row(text, {260, 12, 16}, {spinner_}, width);
        }
        case Kind::done: {
            // SymbolArt draws the check in the first colour and the disc in the second.
            auto check = std::make_shared<PassthroughImage>(
                "checkmark.circle.fill",
                std::vector<Color>{Color::hex(0x0C2A1C), Color::hex(0x3DDC97)}, 15,
                FontWeight::semibold);
            return row(text, {260, 10, 15}, {check}, width);
        }
        case Kind::hidden:
            break;
    }
    // Hidden yields an empty, zero-width row, so apply returns only contentX.
    width = 0;
    return std::make_shared<PassthroughView>(Rect{0, 0, 0, height});
}

std::shared_ptr<PassthroughView> PillView::row(AttributedText text, const RowLayout& layout,
                                               const std::vector<std::shared_ptr<View>>& items,
                                               double& width) {
    auto label = std::make_shared<PassthroughLabel>(std::move(text));
    TextSize fitting = label->fittingSize();
    // The label is clamped to maxTextWidth and cut at the tail beyond it: a fitting width of 350
    // in the acting layout gives a 300-point label.
    double labelWidth = std::min(layout.maxTextWidth, fitting.width);
    // The row is not flipped: y is measured from its bottom edge.
    label->setFrame({0, std::floor((height - fitting.height) / 2), labelWidth, fitting.height});
    auto container = std::make_shared<PassthroughView>();
    container->addSubview(label);
    label_ = label;

    double x = labelWidth + layout.gap;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        Rect f = item->frame();
        // Items are centred without rounding: a 16-point spinner sits at y 14.
        item->setFrame({x, (height - f.height) / 2, f.width, f.height});
        container->addSubview(item);
        // Only PillButtons go into buttons_; the spinner and the check image are laid out but not
        // listed.
        if (auto button = std::dynamic_pointer_cast<PillButton>(item)) {
            buttons_.push_back(button);
        }
        // Items are 6 points apart with none after the last. A 100-point label and two 60-point
        // buttons in the acting layout give 100 + 14 + 60 + 6 + 60 + 7 = 247.
        x += f.width + (i + 1 < items.size() ? 6 : 0);
    }
    width = x + layout.rightPad;
    return container;
}

std::shared_ptr<PillButton> PillView::makeButton(PillButtonStyle style, const char* title,
                                                 const char* symbol,
                                                 std::optional<std::string> hint, Press press,
                                                 bool disablesItself) {
    auto button = std::make_shared<PillButton>(style, title, symbol, std::move(hint), nullptr);
    // The action captures only weak pointers, so a button held by the pill does not keep the pill
    // or itself alive. If the pill is not owned by a shared_ptr, the weak pointer is empty and
    // every press is ignored.
    std::weak_ptr<View> weakPill = weak_from_this();
    std::weak_ptr<View> weakButton = button;
    // The press is looked up in pill->actions when the click happens, so callbacks assigned after
    // the row was built still take effect.
    button->action = [weakPill, weakButton, press, disablesItself] {
        auto pill = std::static_pointer_cast<PillView>(weakPill.lock());
        auto pressed = std::static_pointer_cast<PillButton>(weakButton.lock());
        if (!pill || !pressed) {
            return;
        }
        // The button is disabled before the callback runs, so it is already off if the callback
        // re-enters.
        if (disablesItself) {
            pressed->setEnabled(false);
        }
        const PillActions& actions = pill->actions;
        const std::function<void()>* callback = nullptr;
        switch (press) {
            case Press::takeOver:
                callback = &actions.takeOver;
                break;
            case Press::handBack:
                callback = &actions.handBack;
                break;
            case Press::stop:
                callback = &actions.stop;
                break;
            case Press::approve:
                callback = &actions.approve;
                break;
            case Press::deny:
                callback = &actions.deny;
                break;
        }
        // An unset callback is skipped, so a press with no handler only disables the button.
        if (callback && *callback) {
            // Copy first: the callback may re-apply the pill and replace its actions.
            auto run = *callback;
            run();
        }
    };
    return button;
}

// Records the pointer's screen location and the window origin at the start of a press. Without a
// host window no drag starts, and later drag events are ignored.
void PillView::mouseDown(const MouseEvent& event) {
    ViewWindow* host = window();
    if (!host) {
        return;
    }
    dragStart_ = event.locationOnScreen;
    Rect f = host->frame();
    originStart_ = {f.x, f.y};
}

// The window origin follows the pointer's screen offset from the press: origin (100, 200), press
// at (150, 210) and pointer now at (170, 205) give origin (120, 195).
void PillView::mouseDragged(const MouseEvent& event) {
    ViewWindow* host = window();
    if (!host || !dragStart_) {
        return;
    }
    // The window moved under the pointer, so the event's own screen location
    // is computed from the new frame; track the pointer in screen space.
    host->setFrameOrigin({originStart_.x + event.locationOnScreen.x - dragStart_->x,
                          originStart_.y + event.locationOnScreen.y - dragStart_->y});
}

// dragStart_ is cleared on every path, so each drag needs a fresh mouseDown.
void PillView::mouseUp(const MouseEvent&) {
    ViewWindow* host = window();
    if (!host || !dragStart_) {
        dragStart_.reset();
        return;
    }
    Rect f = host->frame();
    // A click that did not move the window leaves its origin exactly equal to originStart_, so
    // onDragEnded is not called.
    bool moved = f.x != originStart_.x || f.y != originStart_.y;
    dragStart_.reset();
    if (moved && onDragEnded) {
        onDragEnded();
    }
}

}  // namespace mirl::overlay
