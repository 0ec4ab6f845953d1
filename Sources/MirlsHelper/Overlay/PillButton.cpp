/*
 * Implements the pill's capsule button. Its width comes from the measured title and hint, and its
 * colours from the style and the hover and press flags. draw paints the capsule, then the symbol,
 * the title and the hint. Pointer events update the flags and redraw. A click fires the action
 * only when it is released inside an enabled button, while an accessibility press fires it
 * directly.
 */
#include "PillButton.hpp"

#include <cmath>

#include "SymbolArt.hpp"

namespace mirl::overlay {

PillButton::PillButton(PillButtonStyle style, std::string title, std::string symbol,
                       std::optional<std::string> hint, std::function<void()> action)
    : View(Rect{0, 0, 0, height}),
      style(style),
      title(std::move(title)),
      symbol(std::move(symbol)),
      hint(std::move(hint)),
      action(std::move(action)) {
    // The frame starts zero wide because intrinsicWidth needs members that exist only after the
    // View base is built.
    setFrame({0, 0, intrinsicWidth(), height});
}

double PillButton::intrinsicWidth() const {
    if (style == PillButtonStyle::dangerIcon) {
        return 30;
    }
    // The title starts at 30 and 13 points follow it. For example, a 50.2 point title gives 51 +
    // 43 = 94, and a hint adds its rounded-up width plus a 6 point gap.
    double width = std::ceil(measureWidth(title, titleFont())) + 30 + 13;
    if (hint) {
        width += std::ceil(measureWidth(*hint, hintFont())) + 6;
    }
    return width;
}

PillButton::Colors PillButton::colors() const {
    // Pressed wins over hovered.
    int state = isPressed ? 2 : (isHovered ? 1 : 0);
    // Each style indexes its three-entry table by state: 0 for idle, 1 for hovered, 2 for pressed.
    switch (style) {
        case PillButtonStyle::secondary: {
            constexpr double alphas[3] = {0.10, 0.16, 0.22};
            return {Color::white(alphas[state]), Color::hex(0xF3F3F7)};
        }
        case PillButtonStyle::primary: {
            constexpr std::uint32_t fills[3] = {0x9D8CFF, 0xB0A2FF, 0x8A78F4};
            return {Color::hex(fills[state]), Color::hex(0x0F0D1C)};
        }
        case PillButtonStyle::amber: {
            constexpr std::uint32_t fills[3] = {0xFFB648, 0xFFC466, 0xF0A52E};
            return {Color::hex(fills[state]), Color::hex(0x2A1A00)};
        }
        case PillButtonStyle::danger:
        case PillButtonStyle::dangerIcon: {
            constexpr double alphas[3] = {0.15, 0.23, 0.31};
            return {Color::hex(0xFF6B6B, alphas[state]), Color::hex(0xFF9393)};
        }
    }
    return {Color::white(0.10), Color::hex(0xF3F3F7)};
}

void PillButton::setEnabled(bool enabled) {
    isEnabled = enabled;
    setNeedsDisplay();
}

void PillButton::draw(cairo_t* cr) {
    Rect b = bounds();
    // A disabled button keeps its colours but draws at 45 percent alpha, and the hint at 55
    // percent of that.
    double f = isEnabled ? 1.0 : 0.45;
    Colors c = colors();

    addRoundedRect(cr, b, b.height / 2);
    setSourceColor(cr, c.fill.multipliedAlpha(f));
    cairo_fill(cr);

    bool iconOnly = style == PillButtonStyle::dangerIcon;
    double pointSize = iconOnly ? 11 : 10.5;
    TextSize symbolSize = SymbolArt::size(symbol, pointSize);
    // An icon-only button centres its symbol. Otherwise the symbol is centred in a 13 point slot
    // starting at 12, which leaves 5 points before the title at 30.
    double symbolX = iconOnly ? (b.width - symbolSize.width) / 2 : 12 + (13 - symbolSize.width) / 2;
    SymbolArt::draw(
        cr, symbol,
        {symbolX, (b.height - symbolSize.height) / 2, symbolSize.width, symbolSize.height},
        pointSize, FontWeight::semibold, {c.foreground.multipliedAlpha(f)});
    if (iconOnly) {
        return;
    }

    AttributedText titleText{{title, titleFont(), c.foreground.multipliedAlpha(f)}};
    TextSize titleSize = measureText(titleText);
    drawText(cr, titleText, {30, (b.height - titleSize.height) / 2}, 0);
    if (hint) {
        AttributedText hintText{{*hint, hintFont(), c.foreground.multipliedAlpha(0.55 * f)}};
        TextSize hintSize = measureText(hintText);
        // The hint uses the same rounded title width and 6 point gap that intrinsicWidth counted,
        // so it fits the frame.
        double x = 30 + std::ceil(titleSize.width) + 6;
        drawText(cr, hintText, {x, (b.height - hintSize.height) / 2 + 0.5}, 0);
    }
}

bool PillButton::containsWindowPoint(const Point& windowPoint) const {
    Point local = convertFromWindow(windowPoint);
    return local.x >= 0 && local.y >= 0 && local.x < frame().width && local.y < frame().height;
}

void PillButton::mouseEntered(const MouseEvent&) {
    isHovered = true;
    setNeedsDisplay();
}

void PillButton::mouseExited(const MouseEvent&) {
    isHovered = false;
    // Leaving the button also clears the press, so the pressed shade does not linger outside it.
    isPressed = false;
    setNeedsDisplay();
}

void PillButton::mouseDown(const MouseEvent&) {
    if (!isEnabled) {
        return;
    }
    isPressed = true;
    setNeedsDisplay();
}

void PillButton::mouseDragged(const MouseEvent& event) {
    // The pressed state follows the pointer. Dragging out shows the button as released, and
    // dragging back in shows it pressed again.
    isPressed = isEnabled && containsWindowPoint(event.locationInWindow);
    setNeedsDisplay();
}

void PillButton::mouseUp(const MouseEvent& event) {
    bool wasPressed = isPressed;
    isPressed = false;
    setNeedsDisplay();
    // The action fires only if the press was still held, the release lands inside, and the button
    // is still enabled.
    if (wasPressed && containsWindowPoint(event.locationInWindow) && isEnabled) {
        runAction();
    }
}

void PillButton::runAction() {
    if (action) {
        // The action may rebuild the row and drop this button; keep it alive.
        auto keep = shared_from_this();
        // The action is copied first because running it may reassign or clear this button's action
        // member.
        auto run = action;
        run();
    }
}

bool PillButton::accessibilityPerformPress() {
    if (!isEnabled) {
        return false;
    }
    runAction();
    return true;
}

}  // namespace mirl::overlay
