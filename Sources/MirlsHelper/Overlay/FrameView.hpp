#pragma once

// The glowing border along the edges of one display: the content of each
// full-screen frame panel. It never takes a click and redraws only when its
// style or size changes; its breathing is a layer animation.

#include <cairo.h>

#include "ControlOverlayVisual.hpp"
#include "View.hpp"

namespace mirl::overlay {

class FrameView : public View {
  public:
    explicit FrameView(Rect frame = {}) : View(frame) {}

    const FrameStyle& style() const { return style_; }
    // Changes the colours and strength and marks the view for redrawing.
    void setStyle(const FrameStyle& style);

    // Paints the glow rings and the gradient border for bounds `b` (y up).
    static void paint(cairo_t* cr, const Rect& b, const FrameStyle& style);

    void draw(cairo_t* cr) override { paint(cr, bounds(), style_); }
    View* hitTest(const Point&) override { return nullptr; }

  private:
    FrameStyle style_;
};

}  // namespace mirl::overlay
