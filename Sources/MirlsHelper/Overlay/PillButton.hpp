#pragma once

// One of the owner's buttons in the pill: a capsule with a symbol, a title
// and optionally the stop shortcut as a hint. It tracks the pointer itself,
// takes the first click even in an inactive panel, and never lets a press
// move the window.

#include <functional>
#include <optional>
#include <string>

#include "Text.hpp"
#include "View.hpp"

namespace mirl::overlay {

enum class PillButtonStyle { secondary, primary, amber, danger, dangerIcon };

class PillButton : public View {
  public:
    static constexpr double height = 30;
    static Font titleFont() { return {12.5, FontWeight::medium}; }
    static Font hintFont() { return {11, FontWeight::regular}; }

    struct Colors {
        Color fill;
        Color foreground;
    };

    PillButton(PillButtonStyle style, std::string title, std::string symbol,
               std::optional<std::string> hint, std::function<void()> action);

    const PillButtonStyle style;
    const std::string title;
    const std::string symbol;
    const std::optional<std::string> hint;
    std::function<void()> action;
    bool isHovered = false;
    bool isPressed = false;
    bool isEnabled = true;

    double intrinsicWidth() const;
    Colors colors() const;
    // Enables or disables the button and redraws it.
    void setEnabled(bool enabled);

    bool isFlipped() const override { return true; }
    void draw(cairo_t* cr) override;

    bool tracksPointer() const override { return true; }
    bool acceptsFirstMouse() const override { return true; }
    bool mouseDownCanMoveWindow() const override { return false; }
    void mouseEntered(const MouseEvent&) override;
    void mouseExited(const MouseEvent&) override;
    void mouseDown(const MouseEvent&) override;
    void mouseDragged(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;

    std::string accessibilityRole() const override { return "button"; }
    std::string accessibilityLabel() const override { return title; }
    bool accessibilityPerformPress() override;

  private:
    bool containsWindowPoint(const Point& windowPoint) const;
    void runAction();
};

}  // namespace mirl::overlay
