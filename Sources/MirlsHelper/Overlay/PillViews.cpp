/*
 * Draws the pill's supporting views with cairo and gives them hit tests that never return the view
 * itself, so clicks pass through to the pill. PassthroughLabel pads measured text on each side and
 * draws it in the remaining width. PillChromeView paints the capsule fill, a top highlight, an
 * optional accent wash and two inset outlines. PillSpinner draws fixed spokes and spins only
 * through a layer animation.
 */
#include "PillViews.hpp"

#include <algorithm>
#include <cmath>

#include "SymbolArt.hpp"

namespace mirl::overlay {

// Only a hit on the container itself is dropped, so a press on empty row space reaches the pill
// while subviews still receive theirs.
View* PassthroughView::hitTest(const Point& pointInSuperview) {
    View* hit = View::hitTest(pointInSuperview);
    return hit == this ? nullptr : hit;
}

PassthroughLabel::PassthroughLabel(AttributedText text) : text_(std::move(text)) {}

TextSize PassthroughLabel::fittingSize() const {
    TextSize natural = measureText(text_);
    // Padding is added on both sides before rounding up: text 100.3 wide gives ceil(104.3) = 105.
    return {std::ceil(natural.width + 2 * padding), std::ceil(natural.height)};
}

bool PassthroughLabel::truncates() const {
    // Uses the same inner width that draw uses, so the result matches what is drawn.
    return textTruncates(text_, frame().width - 2 * padding);
}

void PassthroughLabel::draw(cairo_t* cr) {
    // The drawing width never falls below 1, even when the frame is narrower than the padding.
    drawText(cr, text_, {padding, 0}, std::max(1.0, frame().width - 2 * padding));
}

void PassthroughEffectView::draw(cairo_t* cr) {
    // The mask is a 46 by 44 capsule stretched with caps of 22 on every
    // side: a rounded rectangle of radius 22 at any width.
    addRoundedRect(cr, bounds(), 22);
    setSourceColor(cr, backdropTone());
    cairo_fill(cr);
}

PassthroughImage::PassthroughImage(std::string symbol, std::vector<Color> palette, double pointSize,
                                   FontWeight weight)
    : symbol(std::move(symbol)),
      palette_(std::move(palette)),
      pointSize_(pointSize),
      weight_(weight) {
    // The frame starts at the symbol's own size; a name SymbolArt does not know gets an empty
    // size.
    TextSize size = SymbolArt::size(this->symbol, pointSize_);
    setFrame({0, 0, size.width, size.height});
}

void PassthroughImage::draw(cairo_t* cr) {
    SymbolArt::draw(cr, symbol, bounds(), pointSize_, weight_, palette_);
}

void PillChromeView::draw(cairo_t* cr) {
    Rect b = bounds();
    // A radius of half the height gives a capsule at any width.
    double radius = b.height / 2;
    addRoundedRect(cr, b, radius);
    setSourceColor(cr, Color::hex(0x141419, 0.8));
    cairo_fill(cr);

    // The clip cuts the highlight and wash rectangles to the capsule; restore drops it again
    // before the outlines are stroked.
    cairo_save(cr);
    addRoundedRect(cr, b, radius);
    cairo_clip(cr);
    // The highlight fades from 7.5% white to clear over the top 65%: 28.6 points of a 44-point
    // pill.
    double highlightHeight = b.height * 0.65;
    cairo_pattern_t* highlight = cairo_pattern_create_linear(0, 0, 0, highlightHeight);
    cairo_pattern_add_color_stop_rgba(highlight, 0, 1, 1, 1, 0.075);
    cairo_pattern_add_color_stop_rgba(highlight, 1, 1, 1, 1, 0);
    cairo_rectangle(cr, 0, 0, b.width, highlightHeight);
    cairo_set_source(cr, highlight);
    cairo_fill(cr);
    cairo_pattern_destroy(highlight);
    if (accent) {
        Color tone = Color::hex(*accent);
        // The wash covers at most 180 points from the left edge, or the whole width if the view is
        // narrower.
        double washWidth = std::min(180.0, b.width);
        cairo_pattern_t* wash = cairo_pattern_create_linear(0, 0, washWidth, 0);
        cairo_pattern_add_color_stop_rgba(wash, 0, tone.red, tone.green, tone.blue, 0.16);
        cairo_pattern_add_color_stop_rgba(wash, 1, tone.red, tone.green, tone.blue, 0);
        cairo_rectangle(cr, 0, 0, washWidth, b.height);
        cairo_set_source(cr, wash);
        cairo_fill(cr);
        cairo_pattern_destroy(wash);
    }
    cairo_restore(cr);

    cairo_set_line_width(cr, 1);
    // The strokes sit on half-point insets so 1-point lines cover whole pixels: a dark outline at
    // 0.5 and an inner one at 1.5, tinted with the accent at 42% or faint white.
    addRoundedRect(cr, {0.5, 0.5, b.width - 1, b.height - 1}, radius - 0.5);
    setSourceColor(cr, Color::black(0.5));
    cairo_stroke(cr);
    addRoundedRect(cr, {1.5, 1.5, b.width - 3, b.height - 3}, radius - 1.5);
    setSourceColor(cr, accent ? Color::hex(*accent, 0.42) : Color::white(0.11));
    cairo_stroke(cr);
}

void PillSpinner::startAnimation() {
    animating_ = true;
    LayerAnimation spin;
    spin.keyPath = "transform.rotation.z";
    spin.from = 0;
    // One full turn per second, repeated until stopAnimation removes it under the same key.
    spin.to = -2 * M_PI;
    spin.duration = 1.0;
    spin.repeatsForever = true;
    ensureLayer().add("spin", spin);
}

void PillSpinner::stopAnimation() {
    animating_ = false;
    // A spinner that never got a layer has nothing to remove.
    if (Layer* spinLayer = layer()) {
        spinLayer->remove("spin");
    }
}

void PillSpinner::draw(cairo_t* cr) {
    // Twelve spokes fading around the dial, light on dark.
    Rect b = bounds();
    double cx = b.width / 2;
    double cy = b.height / 2;
    double outer = std::min(b.width, b.height) / 2;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Spokes run from 50% to 90% of the radius with a width of 19% of it: a 16-point spinner gives
    // spokes from 4 to 7.2 points out, 1.52 wide.
    cairo_set_line_width(cr, outer * 0.19);
    for (int spoke = 0; spoke < 12; ++spoke) {
        // Spokes start at the top and step 30 degrees; opacity falls from 0.85 on spoke 0 to 0.25
        // + 0.6 / 12 = 0.3 on spoke 11.
        double angle = -M_PI / 2 + spoke * M_PI / 6;
        double c = std::cos(angle);
        double s = std::sin(angle);
        cairo_move_to(cr, cx + c * outer * 0.5, cy + s * outer * 0.5);
        cairo_line_to(cr, cx + c * outer * 0.9, cy + s * outer * 0.9);
        setSourceColor(cr, Color::white(0.25 + 0.6 * (1.0 - spoke / 12.0)));
        cairo_stroke(cr);
    }
}

}  // namespace mirl::overlay
