/*
 * Keeps a display frame's style and paints it with cairo in two passes: up to eighteen faint
 * rounded rings stepping inward, then a bright gradient border near the edge. Both passes multiply
 * their alpha by the style's intensity, so an intensity of 0 paints nothing visible.
 */
#include "FrameView.hpp"

#include <algorithm>
#include <cmath>

namespace mirl::overlay {

void FrameView::setStyle(const FrameStyle& style) {
    style_ = style;
    // This only marks the view for redrawing; the painting happens later in draw with the stored
    // style.
    setNeedsDisplay();
}

void FrameView::paint(cairo_t* cr, const Rect& b, const FrameStyle& style) {
    Color core = Color::hex(style.core);
    Color light = Color::hex(style.light);
    cairo_save(cr);
    cairo_set_line_width(cr, 1.6);
    // Ring k is inset 4 + 1.6k on every side, and its alpha follows a Gaussian in d. For example,
    // ring 0 gets 0.2×intensity and ring 8 (d 12.8) gets about 0.076×intensity. The corner radius
    // 14 − 0.35d reaches its floor of 8 from ring 11 on.
    for (int ring = 0; ring < 18; ++ring) {
        double d = 1.6 * ring;
        double inset = d + 4;
        Rect r{b.x + inset, b.y + inset, b.width - 2 * inset, b.height - 2 * inset};
        // Later rings are smaller still, so once one collapses on small bounds none of the rest
        // could draw.
        if (r.width <= 0 || r.height <= 0) {
            break;
        }
        double alpha = std::exp(-(d / 13) * (d / 13)) * 0.2 * style.intensity;
        cairo_new_path(cr);
        addRoundedRect(cr, r, std::max(14 - 0.35 * d, 8.0));
        setSourceColor(cr, core.withAlpha(alpha));
        cairo_stroke(cr);
    }

    // The border is the outline's stroke filled with a diagonal gradient;
    // stroking with the gradient as the source covers exactly the region
    // the outline's stroke would clip to.
    Rect border{b.x + 2.5, b.y + 2.5, b.width - 5, b.height - 5};
    // Skipped when the bounds are 5 or less across. The gradient spans the full bounds' diagonal,
    // with core at both corners and light at the midpoint.
    if (border.width > 0 && border.height > 0) {
        double alpha = 0.95 * style.intensity;
        cairo_pattern_t* gradient =
            cairo_pattern_create_linear(b.minX(), b.minY(), b.maxX(), b.maxY());
        cairo_pattern_add_color_stop_rgba(gradient, 0, core.red, core.green, core.blue, alpha);
        cairo_pattern_add_color_stop_rgba(gradient, 0.5, light.red, light.green, light.blue, alpha);
        cairo_pattern_add_color_stop_rgba(gradient, 1, core.red, core.green, core.blue, alpha);
        cairo_new_path(cr);
        addRoundedRect(cr, border, 14);
        cairo_set_line_width(cr, 2.5);
        cairo_set_source(cr, gradient);
        cairo_stroke(cr);
        cairo_pattern_destroy(gradient);
    }
    cairo_restore(cr);
}

}  // namespace mirl::overlay
