#pragma once

// Attributed single-line text measured and drawn with Pango. The system
// font is matched by family: Inter where installed (its metrics are close),
// the default sans face otherwise. Sizes are absolute: 13 means 13 points
// of the view, at any drawing scale, and glyph positions are not rounded,
// so a width measured once holds at 1x and 2x alike.

#include <cairo.h>

#include <string>
#include <vector>

#include "View.hpp"

namespace mirl::overlay {

enum class FontWeight { regular = 400, medium = 500, semibold = 600, bold = 700 };

struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;

    bool operator==(const Font&) const = default;
};

struct TextRun {
    std::string text;
    Font font;
    Color color;
};

using AttributedText = std::vector<TextRun>;

struct TextSize {
    double width = 0;
    double height = 0;
};

std::string plainText(const AttributedText& text);
// The natural size of the text on one line, without truncation.
TextSize measureText(const AttributedText& text);
double measureWidth(const std::string& text, Font font);
// Draws one line with its top-left corner at `origin` (y down). With a
// `maxWidth` above 0 the line is cut at the tail with an ellipsis.
void drawText(cairo_t* cr, const AttributedText& text, Point origin, double maxWidth);
// Whether drawing within `maxWidth` would cut the text.
bool textTruncates(const AttributedText& text, double maxWidth);

}  // namespace mirl::overlay
