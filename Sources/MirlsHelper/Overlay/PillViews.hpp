#pragma once

// The pill's supporting views. None of them takes a click, so a press
// anywhere on the pill that is not on a button reaches the pill itself and
// starts a drag.

#include <optional>
#include <string>
#include <vector>

#include "Text.hpp"
#include "View.hpp"

namespace mirl::overlay {

// A plain container: hit testing finds its subviews, never itself.
class PassthroughView : public View {
  public:
    using View::View;
    View* hitTest(const Point& pointInSuperview) override;
};

// One line of attributed text, cut at the tail when it does not fit.
class PassthroughLabel : public View {
  public:
    explicit PassthroughLabel(AttributedText text);
    // Space the label keeps on each side of its text, as a text field does.
    static constexpr double padding = 2;

    const AttributedText& text() const { return text_; }
    // The natural size, rounded up, before any width limit.
    TextSize fittingSize() const;
    // Whether the text is cut at the label's current width.
    bool truncates() const;

    bool isFlipped() const override { return true; }
    void draw(cairo_t* cr) override;
    View* hitTest(const Point&) override { return nullptr; }

  private:
    AttributedText text_;
};

// The blurred backdrop behind the pill. Nothing here can blur what lies
// behind a window, so it lays a dark translucent tone, shaped by the
// capsule mask, where the backdrop would be.
class PassthroughEffectView : public View {
  public:
    using View::View;
    static Color backdropTone() { return Color::hex(0x1C1C22, 0.55); }
    void draw(cairo_t* cr) override;
    View* hitTest(const Point&) override { return nullptr; }
};

// One symbol image, scaled into the view's bounds, which start at the
// symbol's own size.
class PassthroughImage : public View {
  public:
    PassthroughImage(std::string symbol, std::vector<Color> palette, double pointSize,
                     FontWeight weight);
    const std::string symbol;
    bool isFlipped() const override { return true; }
    void draw(cairo_t* cr) override;
    View* hitTest(const Point&) override { return nullptr; }

  private:
    std::vector<Color> palette_;
    double pointSize_;
    FontWeight weight_;
};

// The pill's drawn body: tinted capsule, top highlight, optional accent
// wash and the two outlines.
class PillChromeView : public View {
  public:
    using View::View;
    std::optional<std::uint32_t> accent;
    bool isFlipped() const override { return true; }
    void draw(cairo_t* cr) override;
    View* hitTest(const Point&) override { return nullptr; }
};

// A small spinning progress indicator with the dark appearance. It is drawn
// even when stopped; spinning is a rotation animation on its layer.
class PillSpinner : public View {
  public:
    explicit PillSpinner(Rect frame) : View(frame) {}
    bool isAnimating() const { return animating_; }
    void startAnimation();
    void stopAnimation();
    bool isFlipped() const override { return true; }
    void draw(cairo_t* cr) override;

  private:
    bool animating_ = false;
};

}  // namespace mirl::overlay
