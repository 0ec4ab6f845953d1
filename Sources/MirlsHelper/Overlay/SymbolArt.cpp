#include "SymbolArt.hpp"

#include <array>
#include <cmath>

namespace mirl::overlay {

namespace {

struct SymbolShape {
    std::string_view name;
    double width;   // in point sizes
    double height;  // in point sizes
};

// Sizes are factors of the point size: xmark at 14 points is 0.78 × 14 = 10.92, which size rounds
// up to 11.
constexpr std::array<SymbolShape, 6> kSymbols{{
    {"hand.raised.fill", 0.86, 1.02},
    {"stop.fill", 0.86, 0.86},
    {"play.fill", 0.74, 0.88},
    {"xmark", 0.78, 0.78},
    {"checkmark", 0.94, 0.86},
    {"checkmark.circle.fill", 1.04, 1.04},
}};

// A linear search over the six entries; the returned pointer points into the static table and
// stays valid.
const SymbolShape* find(std::string_view name) {
    for (const SymbolShape& shape : kSymbols) {
        if (shape.name == name) {
            return &shape;
        }
    }
    return nullptr;
}

// Stroke width grows with weight: semibold at 15 points gives 15 × 0.12 = 1.8.
double strokeWidth(double pointSize, FontWeight weight) {
    double factor = 0.09;
    switch (weight) {
        case FontWeight::regular:
            factor = 0.09;
            break;
        case FontWeight::medium:
            factor = 0.105;
            break;
        case FontWeight::semibold:
            factor = 0.12;
            break;
        case FontWeight::bold:
            factor = 0.135;
            break;
    }
    return pointSize * factor;
}

// A capsule between two points, as wide as `width`.
void addCapsule(cairo_t* cr, double x1, double y1, double x2, double y2, double width) {
    // new_sub_path avoids a line from the current point. Each arc draws a half-circle cap around
    // one end, and close_path joins the two straight sides.
    double angle = std::atan2(y2 - y1, x2 - x1);
    double r = width / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x2, y2, r, angle - M_PI / 2, angle + M_PI / 2);
    cairo_arc(cr, x1, y1, r, angle + M_PI / 2, angle + 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A raised open hand, palm facing the viewer: four fingers, a thumb and the
// palm, on a 100 by 120 grid.
void drawHand(cairo_t* cr) {
    // The fingers and the thumb are one path filled once, so their overlaps merge into a single
    // shape.
    addCapsule(cr, 29.5, 24, 29.5, 70, 15);
    addCapsule(cr, 47.5, 13, 47.5, 70, 15.5);
    addCapsule(cr, 65, 18, 65, 70, 15);
    addCapsule(cr, 81.5, 34, 81.5, 74, 14);
    addCapsule(cr, 9, 66, 26, 91, 14.5);
    cairo_fill(cr);
    addRoundedRect(cr, {22, 54, 67, 62}, 27);
    cairo_fill(cr);
    // Fill the join of thumb and palm so the outline has no notch.
    cairo_move_to(cr, 14, 70);
    cairo_line_to(cr, 30, 62);
    cairo_line_to(cr, 34, 100);
    cairo_line_to(cr, 22, 92);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// Three points given as fractions of the rect, stroked with round caps and joins.
void drawCheck(cairo_t* cr, const Rect& r, double width) {
    cairo_move_to(cr, r.x + 0.06 * r.width, r.y + 0.56 * r.height);
    cairo_line_to(cr, r.x + 0.37 * r.width, r.y + 0.9 * r.height);
    cairo_line_to(cr, r.x + 0.94 * r.width, r.y + 0.1 * r.height);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

}  // namespace

bool SymbolArt::has(std::string_view name) {
    return find(name) != nullptr;
}

TextSize SymbolArt::size(std::string_view name, double pointSize) {
    const SymbolShape* shape = find(name);
    if (!shape) {
        return {};
    }
    // Sizes are rounded up to the next half point: the circled check at 15 points is 15.6, which
    // gives ceil(31.2) / 2 = 16.
    return {std::ceil(shape->width * pointSize * 2) / 2,
            std::ceil(shape->height * pointSize * 2) / 2};
}

void SymbolArt::draw(cairo_t* cr, std::string_view name, const Rect& rect, double pointSize,
                     FontWeight weight, const std::vector<Color>& palette) {
    // Unknown names, an empty palette and an empty rect all draw nothing.
    if (!find(name) || palette.empty() || rect.width <= 0 || rect.height <= 0) {
        return;
    }
    Color primary = palette[0];
    double stroke = strokeWidth(pointSize, weight);
    cairo_save(cr);
    // The circled check is two-tone: a disc in the second palette colour (or the first if only one
    // is given) and a check in the first, painted directly and without the group.
    if (name == "checkmark.circle.fill") {
        Color disc = palette.size() > 1 ? palette[1] : primary;
        addEllipse(cr, rect);
        setSourceColor(cr, disc);
        cairo_fill(cr);
        // The check sits in an inner box 42% wide and 38% high, offset 29% and 31% from the
        // corner.
        Rect inner{rect.x + rect.width * 0.29, rect.y + rect.height * 0.31, rect.width * 0.42,
                   rect.height * 0.38};
        setSourceColor(cr, primary);
        drawCheck(cr, inner, stroke * 0.95);
        cairo_restore(cr);
        return;
    }

    // Single-colour symbols are drawn opaque into a group and composited
    // once, so overlapping parts do not darken a translucent tint.
    cairo_push_group(cr);
    // Only the RGB goes into the group; the colour's alpha is applied once by paint_with_alpha.
    cairo_set_source_rgb(cr, primary.red, primary.green, primary.blue);
    if (name == "hand.raised.fill") {
        cairo_save(cr);
        cairo_translate(cr, rect.x, rect.y);
        // Maps the hand's 100 by 120 grid onto the rect.
        cairo_scale(cr, rect.width / 100.0, rect.height / 120.0);
        drawHand(cr);
        cairo_restore(cr);
    } else if (name == "stop.fill") {
        // Corner radius is 22% of the shorter side.
        addRoundedRect(cr, rect, std::min(rect.width, rect.height) * 0.22);
        cairo_fill(cr);
    } else if (name == "play.fill") {
        // Inset by half the stroke so the stroked outline stays inside the rect.
        double inset = stroke / 2;
        cairo_move_to(cr, rect.x + inset, rect.y + inset);
        cairo_line_to(cr, rect.maxX() - inset, rect.y + rect.height / 2);
        cairo_line_to(cr, rect.x + inset, rect.maxY() - inset);
        cairo_close_path(cr);
        cairo_set_line_width(cr, stroke);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // Filling and then stroking with round joins rounds the triangle's corners.
        cairo_fill_preserve(cr);
        cairo_stroke(cr);
    } else if (name == "xmark") {
        double inset = stroke / 2;
        cairo_move_to(cr, rect.x + inset, rect.y + inset);
        cairo_line_to(cr, rect.maxX() - inset, rect.maxY() - inset);
        cairo_move_to(cr, rect.maxX() - inset, rect.y + inset);
        cairo_line_to(cr, rect.x + inset, rect.maxY() - inset);
        cairo_set_line_width(cr, stroke);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_stroke(cr);
    } else if (name == "checkmark") {
        double inset = stroke / 2;
        // The rect shrinks by a full stroke so the round caps stay inside the bounds.
        drawCheck(cr, {rect.x + inset, rect.y + inset, rect.width - stroke, rect.height - stroke},
                  stroke);
    }
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, primary.alpha);
    cairo_restore(cr);
}

}  // namespace mirl::overlay
