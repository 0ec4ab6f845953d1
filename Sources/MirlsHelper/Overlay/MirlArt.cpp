/*
 * Draws the mascot with cairo in fixed coordinates (y down) centred near (32, 34). The layers go
 * ground shadow, feet, tuft, superellipse body, puffs, sheen, puff highlights and cheeks, then the
 * mood's eyes, mouth and badge. The body, sheen and puffs come from a seeded generator that is
 * reset on every call, so every draw yields the same outline and fur. Colours come from the bot
 * colour's light, base and deep values.
 */
#include "MirlArt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "View.hpp"

namespace mirl::overlay {

namespace {

// This is the centre of the body's superellipse; it also decides which puffs count as the upper
// half.
constexpr double kCenterX = 32;
constexpr double kCenterY = 34;
constexpr Color kInk{0x1D / 255.0, 0x1B / 255.0, 0x26 / 255.0, 1};

// The fixed linear congruential generator behind the puffs and the sheen.
class Jitter {
  public:
    explicit Jitter(std::uint32_t seed) : state_(seed) {}
    // The next value in [0, 1).
    double next() {
        // The arithmetic wraps modulo 2^32 in the unsigned type, so dividing by 2^32 keeps next()
        // in [0, 1).
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(state_) / 4294967296.0;
    }
    double between(double low, double high) { return low + (high - low) * next(); }

  private:
    std::uint32_t state_;
};

double signedPower(double value, double exponent) {
    // Raising a negative base to a fractional exponent gives NaN, so the sign is removed first and
    // restored afterwards.
    double magnitude = std::pow(std::abs(value), exponent);
    return value < 0 ? -magnitude : magnitude;
}

// A point on the mascot's superellipse at angle `degrees` (0 is to the
// right, y down), with the lower half pulled in to flatten the bottom.
Point superellipsePoint(double degrees, double halfWidth, double halfHeight) {
    double theta = degrees * M_PI / 180.0;
    double c = std::cos(theta);
    double s = std::sin(theta);
    // An exponent below 1 pushes points outward toward the corners, making a squarer shape. At
    // 45°, for example, cos 0.707 becomes 0.749.
    double x = signedPower(c, 5.0 / 6.0) * halfWidth;
    double y = signedPower(s, 5.0 / 6.0) * halfHeight;
    // s > 0 is the lower half because y points down. The pull is 1 at the sides and 0.9 straight
    // down, so the body's bottom sits at 34 + 0.9×18.92 ≈ 51.0, level with the feet.
    if (s > 0) {
        double pull = 1 - 0.1 * std::pow(s, 6);
        x *= pull;
        y *= pull;
    }
    return {kCenterX + x, kCenterY + y};
}

// A closed Catmull-Rom style spline through the points.
void addClosedSpline(cairo_t* cr, const std::vector<Point>& points) {
    // Each segment's control points are offset by the tension times the chord between the
    // neighbouring points. The indices wrap modulo n, so the last segment closes back to
    // points[0]. At least one point is required.
    constexpr double tension = 0.3125;
    size_t n = points.size();
    cairo_new_sub_path(cr);
    cairo_move_to(cr, points[0].x, points[0].y);
    for (size_t k = 0; k < n; ++k) {
        const Point& previous = points[(k + n - 1) % n];
        const Point& current = points[k];
        const Point& next = points[(k + 1) % n];
        const Point& afterNext = points[(k + 2) % n];
        double c1x = current.x + tension * (next.x - previous.x);
        double c1y = current.y + tension * (next.y - previous.y);
        double c2x = next.x - tension * (afterNext.x - current.x);
        double c2y = next.y - tension * (afterNext.y - current.y);
        cairo_curve_to(cr, c1x, c1y, c2x, c2y, next.x, next.y);
    }
    cairo_close_path(cr);
}

std::vector<Point> bodyOutline() {
    std::vector<Point> points;
    for (int k = 0; k < 24; ++k) {
        // There are 24 points, 15° apart, starting at −90°, which is straight up in y-down
        // coordinates.
        points.push_back(superellipsePoint(-90.0 + k * 15.0, 19.78, 18.92));
    }
    return points;
}

std::vector<Point> sheenOutline() {
    // The seed is fixed, so the jitter repeats: angles shift by ±2.5° and radii shrink to 0.97–1.0
    // of a ring slightly inside the body.
    Jitter jitter(0x5EE7u);
    std::vector<Point> points;
    for (int k = 0; k < 24; ++k) {
        double degrees = -90.0 + k * 15.0 + jitter.between(-2.5, 2.5);
        Point p = superellipsePoint(degrees, 18.4, 17.6);
        double scale = jitter.between(0.97, 1.0);
        points.push_back(
            {kCenterX + (p.x - kCenterX) * scale, kCenterY + (p.y - kCenterY) * scale});
    }
    return points;
}

struct Puff {
    Point center;
    double radius;
};

std::vector<Puff> puffs(bool small) {
    // The generator is reseeded on every call, so both sizes get the same angles and factors and
    // only the base radius differs. The 13 puffs sit about 27.7° apart. For the large size their
    // radii range from 5.94×0.88 ≈ 5.23 to 5.94×1.12 ≈ 6.65.
    Jitter jitter(0x4D49524Cu);
    double baseRadius = small ? 6.38 : 5.94;
    std::vector<Puff> result;
    for (int k = 0; k < 13; ++k) {
        double degrees = -90.0 + k * (360.0 / 13.0) + jitter.between(-6, 6);
        double factor = jitter.between(0.88, 1.12);
        result.push_back({superellipsePoint(degrees, 18.4, 17.6), baseRadius * factor});
    }
    return result;
}

// Fills the current path with the body's radial gradient, clipped to it.
void fillWithBody(cairo_t* cr, cairo_pattern_t* body) {
    // cairo_clip consumes the current path, and save/restore drops the clip again, so the next
    // shape starts clean and unclipped.
    cairo_save(cr);
    cairo_clip(cr);
    cairo_set_source(cr, body);
    cairo_paint(cr);
    cairo_restore(cr);
}

void strokeInk(cairo_t* cr, double width) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    setSourceColor(cr, kInk);
    cairo_stroke(cr);
}

void drawEyes(cairo_t* cr, MirlMood mood, double blink, bool small) {
    // Each paused eye is a quadratic with its control point 3 below the ends, raised to a cubic
    // (controls at 34), so it sags into a shallow U.
    if (mood == MirlMood::paused) {
        for (double left : {19.2, 37.2}) {
            cairo_move_to(cr, left, 32);
            cairo_curve_to(cr, left + 2 * 3.8 / 3, 32 + 2 * 3.0 / 3, left + 7.6 - 2 * 3.8 / 3,
                           32 + 2 * 3.0 / 3, left + 7.6, 32);
            strokeInk(cr, 2.4);
        }
        return;
    }
    if (mood == MirlMood::happy) {
        for (double left : {19.0, 37.0}) {
            // The quadratic arc with its control point at y 28, raised to a cubic.
            double controlY = 33.5 + 2.0 / 3.0 * (28 - 33.5);
            cairo_move_to(cr, left, 33.5);
            cairo_curve_to(cr, left + 8.0 / 3, controlY, left + 8 - 8.0 / 3, controlY, left + 8,
                           33.5);
            strokeInk(cr, 2.6);
        }
        return;
    }
    // Alert and small together enlarge by 1.15×1.35 ≈ 1.55, giving a half-width of about 5.28. A
    // blink of 1 clamps the height to 0.12 of normal, so a closed eye still shows as a thin line.
    double enlarge = (mood == MirlMood::alert ? 1.15 : 1.0) * (small ? 1.35 : 1.0);
    double halfWidth = 3.4 * enlarge;
    double halfHeight = 4.6 * std::max(1 - blink, 0.12) * enlarge;
    for (double centerX : {23.0, 41.0}) {
        addEllipse(cr, {centerX - halfWidth, 32 - halfHeight, 2 * halfWidth, 2 * halfHeight});
        setSourceColor(cr, kInk);
        cairo_fill(cr);
        // The white catch-lights are drawn only while the eye is more than half open.
        if (blink < 0.5) {
            double catchRadius = 0.42 * halfWidth;
            addEllipse(
                cr, {centerX + 0.3 * halfWidth - catchRadius, 32 - 0.35 * halfHeight - catchRadius,
                     2 * catchRadius, 2 * catchRadius});
            setSourceColor(cr, Color::white(1));
            cairo_fill(cr);
            double dotRadius = 0.2 * halfWidth;
            addEllipse(cr, {centerX - 0.35 * halfWidth - dotRadius,
                            32 + 0.4 * halfHeight - dotRadius, 2 * dotRadius, 2 * dotRadius});
            setSourceColor(cr, Color::white(0.7));
            cairo_fill(cr);
        }
    }
}

void drawMouth(cairo_t* cr, MirlMood mood) {
    if (mood != MirlMood::happy && mood != MirlMood::alert) {
        return;
    }
    // A quadratic control point raised to a cubic puts the happy mouth's controls at y ≈ 40.37 and
    // the alert mouth's at ≈ 39.97, so the happy one curves deeper.
    double controlY = mood == MirlMood::happy ? 41.3 : 40.7;
    double cubicY = 38.5 + 2.0 / 3.0 * (controlY - 38.5);
    cairo_move_to(cr, 29.4, 38.5);
    cairo_curve_to(cr, 29.4 + 2.0 / 3.0 * 2.6, cubicY, 34.6 - 2.0 / 3.0 * 2.6, cubicY, 34.6, 38.5);
    strokeInk(cr, 1.8);
}

void drawAlertBadge(cairo_t* cr) {
    // An orange disc of radius 6 centred at (54, 12), then the exclamation bar and dot filled
    // together in white.
    addEllipse(cr, {48, 6, 12, 12});
    cairo_set_source_rgb(cr, 0.96, 0.62, 0.04);
    cairo_fill(cr);
    addRoundedRect(cr, {53.1, 8, 1.8, 5}, 0.9);
    addEllipse(cr, {53, 14.2, 2, 2});
    setSourceColor(cr, Color::white(1));
    cairo_fill(cr);
}

}  // namespace

void MirlArt::draw(cairo_t* cr, const MirlBotColor& color, MirlMood mood, double blink,
                   bool small) {
    cairo_save(cr);
    // With the winding rule, ellipses added to one path, such as the feet, cheeks and puff
    // highlights, fill as their union.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);

    // 1. Ground shadow, 2. feet.
    addEllipse(cr, {14.75, 55.9, 34.5, 5.2});
    setSourceColor(cr, Color::black(0.22));
    cairo_fill(cr);
    addEllipse(cr, {18.66, 51.04, 9.2, 6.4});
    addEllipse(cr, {36.14, 51.04, 9.2, 6.4});
    setSourceColor(cr, Color::hex(color.deep));
    cairo_fill(cr);

    // 3. The body's gradient, shared by the tuft, the body and the puffs.
    Color light = Color::hex(color.light);
    Color base = Color::hex(color.base);
    Color deep = Color::hex(color.deep);
    // The gradient is centred up and to the left at (24, 21.9) with radius 43.7. PAD extend keeps
    // the deep colour beyond that radius.
    cairo_pattern_t* body = cairo_pattern_create_radial(24, 21.9, 0, 24, 21.9, 43.7);
    cairo_pattern_add_color_stop_rgb(body, 0, light.red, light.green, light.blue);
    cairo_pattern_add_color_stop_rgb(body, 0.55, base.red, base.green, base.blue);
    cairo_pattern_add_color_stop_rgb(body, 1, deep.red, deep.green, deep.blue);
    cairo_pattern_set_extend(body, CAIRO_EXTEND_PAD);

    // 4. Tuft: a leaf leaning to the right on top of the head.
    cairo_move_to(cr, 29.5, 15.5);
    cairo_curve_to(cr, 29.6, 11.6, 32.9, 8.7, 37.1, 8.5);
    cairo_curve_to(cr, 35.4, 10.4, 34.9, 12.9, 35.2, 15.5);
    cairo_close_path(cr);
    // Clipping and then painting keeps the gradient in fixed coordinates instead of fitting it to
    // each shape.
    fillWithBody(cr, body);

    // 5. Body.
    addClosedSpline(cr, bodyOutline());
    fillWithBody(cr, body);

    // 6. Puffs, each filled on its own so the gradient runs across them.
    std::vector<Puff> fur = puffs(small);
    for (const Puff& puff : fur) {
        addEllipse(cr, {puff.center.x - puff.radius, puff.center.y - puff.radius, 2 * puff.radius,
                        2 * puff.radius});
        fillWithBody(cr, body);
    }
    // Freed only after the last puff, since the tuft, the body and every puff paint with it.
    cairo_pattern_destroy(body);

    // 7. Sheen over the upper left of the body.
    std::vector<Point> sheen = sheenOutline();
    // The bounding box of the sheen outline places the highlight 38% across and 30% down, with a
    // radius of 0.75 of the box's larger side. Its white fades from 0.55 alpha to nothing at 60%
    // of that radius.
    double minX = sheen[0].x, maxX = sheen[0].x, minY = sheen[0].y, maxY = sheen[0].y;
    for (const Point& p : sheen) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    double sheenX = minX + 0.38 * (maxX - minX);
    double sheenY = minY + 0.30 * (maxY - minY);
    double sheenRadius = 0.75 * std::max(maxX - minX, maxY - minY);
    cairo_pattern_t* highlight =
        cairo_pattern_create_radial(sheenX, sheenY, 0, sheenX, sheenY, sheenRadius);
    cairo_pattern_add_color_stop_rgba(highlight, 0, 1, 1, 1, 0.55);
    cairo_pattern_add_color_stop_rgba(highlight, 0.6, 1, 1, 1, 0);
    cairo_pattern_add_color_stop_rgba(highlight, 1, 1, 1, 1, 0);
    addClosedSpline(cr, sheen);
    cairo_set_source(cr, highlight);
    cairo_fill(cr);
    cairo_pattern_destroy(highlight);

    // 8. Puff highlights on the upper half.
    for (const Puff& puff : fur) {
        // With y down, a centre below kCenterY lies on the upper half; the other puffs get no
        // highlight.
        if (puff.center.y >= kCenterY) {
            continue;
        }
        double w = puff.radius * 0.9;
        double h = puff.radius * 0.5;
        addEllipse(cr, {puff.center.x - w / 2 - puff.radius * 0.15,
                        puff.center.y - puff.radius * 0.55 - h / 2, w, h});
    }
    setSourceColor(cr, Color::white(0.18));
    // All the highlight ellipses have accumulated in one path, so a single fill paints them at the
    // same 0.18 white.
    cairo_fill(cr);

    // 9. Cheeks.
    addEllipse(cr, {16.6, 36, 6.8, 4});
    addEllipse(cr, {40.6, 36, 6.8, 4});
    cairo_set_source_rgba(cr, 1.0, 0.42, 0.54, 0.32);
    cairo_fill(cr);

    // 10. Eyes, 11. mouth, 12. badge.
    drawEyes(cr, mood, blink, small);
    drawMouth(cr, mood);
    // Only the alert mood gets the orange badge at the upper right.
    if (mood == MirlMood::alert) {
        drawAlertBadge(cr);
    }
    cairo_restore(cr);
}

}  // namespace mirl::overlay
