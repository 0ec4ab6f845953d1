#pragma once

// The control pill: the bot's mascot, one line of text and the owner's
// buttons (or a spinner or a check mark) in a dark capsule. The controller
// calls `apply` with each visual and sizes the panel to the width it
// returns; the owner can drag the pill anywhere, and a drag that moved it
// ends in `onDragEnded`. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ControlOverlayVisual.hpp"
#include "MirlBotColor.hpp"
#include "MirlMascotView.hpp"
#include "OverlayScheduler.hpp"
#include "PillButton.hpp"
#include "PillViews.hpp"
#include "Text.hpp"
#include "View.hpp"

namespace mirl::overlay {

struct PillActions {
    std::function<void()> takeOver;
    std::function<void()> handBack;
    std::function<void()> stop;
    std::function<void()> approve;
    std::function<void()> deny;
};

class PillView : public View {
  public:
    static constexpr double height = 44;
    static constexpr double contentX = 46;
    static constexpr double maxWidth = 580;
    static constexpr double contentFadeDuration = 0.2;
    static Color primaryText() { return Color::hex(0xF3F3F7); }
    static Color secondaryText() { return Color::hex(0xA9A9B6); }
    static Color summaryText() { return Color::hex(0xE6DCCB); }
    static constexpr std::uint32_t approvalAccent = 0xFFB648;
    // The owner's stop shortcut as the Mac writes it; a desktop that writes
    // it otherwise gives its own through `stopHint`.
    static constexpr const char* macStopHint = "\u2303\u2325\u2318.";

    PillView(Rect frame, std::shared_ptr<OverlayScheduler> scheduler,
             MirlMascotView::Uniform uniform = {});
    ~PillView() override;

    // Gives the pill its clipping layer and the mascot a layer.
    void makeLive();
    // Lays the pill out for the visual and returns the width it needs.
    double apply(const ControlOverlayVisual& visual, const MirlBotColor& color, bool animated,
                 bool reduceMotion);

    // The text line of a visual, run by run.
    static AttributedText contentText(const ControlOverlayVisual& visual);

    PillActions actions;
    // The smaller label on the Stop buttons.
    std::string stopHint = macStopHint;
    std::function<void()> onDragEnded;

    const std::shared_ptr<PassthroughEffectView>& effect() const { return effect_; }
    const std::shared_ptr<PillChromeView>& chrome() const { return chrome_; }
    const std::shared_ptr<MirlMascotView>& mascot() const { return mascot_; }
    const std::shared_ptr<PassthroughView>& content() const { return content_; }
    const std::shared_ptr<PassthroughLabel>& label() const { return label_; }
    const std::vector<std::shared_ptr<PillButton>>& buttons() const { return buttons_; }
    int shownKind() const { return shownKind_; }
    const std::shared_ptr<PillSpinner>& spinner() const { return spinner_; }
    const std::optional<Point>& dragStart() const { return dragStart_; }

    bool acceptsFirstMouse() const override { return true; }
    bool mouseDownCanMoveWindow() const override { return false; }
    void mouseDown(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;

    std::string accessibilityRole() const override { return "group"; }
    std::string accessibilityLabel() const override { return "Mirl control"; }

  private:
    enum class Press { takeOver, handBack, stop, approve, deny };
    struct RowLayout {
        double maxTextWidth;
        double gap;
        double rightPad;
    };

    std::shared_ptr<PassthroughView> buildContent(const ControlOverlayVisual& visual,
                                                  double& width);
    std::shared_ptr<PassthroughView> row(AttributedText text, const RowLayout& layout,
                                         const std::vector<std::shared_ptr<View>>& items,
                                         double& width);
    std::shared_ptr<PillButton> makeButton(PillButtonStyle style, const char* title,
                                           const char* symbol, std::optional<std::string> hint,
                                           Press press, bool disablesItself);
    void swapContent(std::shared_ptr<PassthroughView> next, bool animated, bool reduceMotion,
                     bool kindChanged);

    std::shared_ptr<OverlayScheduler> scheduler_;
    std::shared_ptr<PassthroughEffectView> effect_;
    std::shared_ptr<PillChromeView> chrome_;
    std::shared_ptr<MirlMascotView> mascot_;
    std::shared_ptr<PassthroughView> content_;
    std::shared_ptr<PassthroughLabel> label_;
    std::vector<std::shared_ptr<PillButton>> buttons_;
    int shownKind_ = -1;
    std::shared_ptr<PillSpinner> spinner_;
    std::optional<Point> dragStart_;
    Point originStart_;
    std::vector<std::shared_ptr<OverlayTimer>> fades_;
};

}  // namespace mirl::overlay
