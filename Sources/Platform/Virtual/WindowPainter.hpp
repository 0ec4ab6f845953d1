#pragma once

// Draws a virtual app window (title bar and controls) with Cairo and Pango.

#include <functional>

#include "VirtualDesktop.hpp"

typedef struct _cairo cairo_t;

namespace mirl::platform::virtualdesktop {

namespace WindowPainter {

// Paints `window` at the origin of `cairo` in window points (the caller sets
// the scale). `frameOf` gives an element's frame relative to the window's
// top-left corner, scrolling applied; `visible` whether it shows at all.
void paint(cairo_t* cairo, const Window& window, const std::function<Rect(int)>& frameOf,
           const std::function<bool(int)>& visible);

// Text in one line, left-aligned at x and vertically centred in the band
// [y, y + height]; `weight` 400 regular, 600 semibold. Shared with the
// desktop's own drawing (menu bar, lock screen).
void text(cairo_t* cairo, const std::string& content, double x, double y, double height,
          double size, int weight, double red, double green, double blue, double alpha = 1,
          double maxWidth = 0, bool centered = false);

}  // namespace WindowPainter

}  // namespace mirl::platform::virtualdesktop
