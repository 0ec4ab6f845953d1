#pragma once

// Our own vector drawings of the few symbol images the pill uses:
// "hand.raised.fill", "stop.fill", "play.fill", "xmark", "checkmark" and
// "checkmark.circle.fill". Sizes follow the point size like a font's glyphs;
// heavier weights draw thicker strokes.

#include <cairo.h>

#include <string_view>
#include <vector>

#include "Text.hpp"
#include "View.hpp"

namespace mirl::overlay {

namespace SymbolArt {

bool has(std::string_view name);
// The image size of the symbol at a point size; nothing drawn for unknown names.
TextSize size(std::string_view name, double pointSize);
// Draws the symbol scaled into `rect` (y down). The first palette colour
// paints the symbol; "checkmark.circle.fill" paints its check with the first
// and its disc with the second.
void draw(cairo_t* cr, std::string_view name, const Rect& rect, double pointSize, FontWeight weight,
          const std::vector<Color>& palette);

}  // namespace SymbolArt

}  // namespace mirl::overlay
