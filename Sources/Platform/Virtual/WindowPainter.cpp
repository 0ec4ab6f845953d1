#include "WindowPainter.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "VirtualModel.hpp"

namespace mirl::platform::virtualdesktop::WindowPainter {

namespace {

constexpr double titleBarHeight = 28;
constexpr double accent[3] = {0.22, 0.47, 0.96};

void roundedRect(cairo_t* cairo, double x, double y, double width, double height, double radius) {
    double r = std::min({radius, width / 2, height / 2});
    cairo_new_sub_path(cairo);
    cairo_arc(cairo, x + width - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cairo, x + width - r, y + height - r, r, 0, M_PI / 2);
    cairo_arc(cairo, x + r, y + height - r, r, M_PI / 2, M_PI);
    cairo_arc(cairo, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cairo);
}

void rgb(cairo_t* cairo, double red, double green, double blue, double alpha = 1) {
    cairo_set_source_rgba(cairo, red, green, blue, alpha);
}

void paintElement(cairo_t* cairo, const Element& item, const Rect& f, bool focused) {
    const std::string& role = item.scene.role;
    bool enabled = item.scene.enabled;
    double ink = enabled ? 0.12 : 0.55;
    auto title = displayTitle(item).value_or("");
    const std::string* value = item.value.string();

    if (role == "AXStaticText") {
        double size = std::clamp(f.height * 0.6, 11.0, 20.0);
        text(cairo, value ? *value : title, f.x + 2, f.y, f.height, size,
             f.height >= 30 ? 600 : 400, ink, ink, ink + 0.02, 1, f.width - 4);
        return;
    }
    if (takesText(item)) {
        roundedRect(cairo, f.x, f.y, f.width, f.height, 5);
        rgb(cairo, 1, 1, 1);
        cairo_fill_preserve(cairo);
        if (focused) {
            rgb(cairo, accent[0], accent[1], accent[2]);
            cairo_set_line_width(cairo, 2);
        } else {
            rgb(cairo, 0.74, 0.74, 0.78);
            cairo_set_line_width(cairo, 1);
        }
        cairo_stroke(cairo);
        std::string shown = isSecure(item) ? maskedText(item) : (value ? *value : "");
        if (shown.empty()) {
            text(cairo, item.scene.description.value_or(""), f.x + 8, f.y, f.height, 13, 400, 0.6,
                 0.6, 0.64, 1, f.width - 16);
        } else {
            text(cairo, shown, f.x + 8, f.y, f.height, 13, 400, ink, ink, ink, 1, f.width - 16);
        }
        return;
    }
    if (role == "AXButton") {
        roundedRect(cairo, f.x, f.y, f.width, f.height, 6);
        if (enabled) {
            rgb(cairo, accent[0], accent[1], accent[2]);
        } else {
            rgb(cairo, 0.82, 0.82, 0.85);
        }
        cairo_fill(cairo);
        text(cairo, title, f.x + 4, f.y, f.height, 13, 600, 1, 1, 1, 1, f.width - 8, true);
        return;
    }
    if (role == "AXCheckBox") {
        double box = std::min(16.0, f.height);
        double top = f.y + (f.height - box) / 2;
        roundedRect(cairo, f.x, top, box, box, 4);
        bool checked = item.value.number().value_or(0) != 0;
        if (checked) {
            rgb(cairo, accent[0], accent[1], accent[2]);
            cairo_fill(cairo);
            rgb(cairo, 1, 1, 1);
            cairo_set_line_width(cairo, 2);
            cairo_move_to(cairo, f.x + box * 0.25, top + box * 0.52);
            cairo_line_to(cairo, f.x + box * 0.43, top + box * 0.72);
            cairo_line_to(cairo, f.x + box * 0.76, top + box * 0.3);
            cairo_stroke(cairo);
        } else {
            rgb(cairo, 1, 1, 1);
            cairo_fill_preserve(cairo);
            rgb(cairo, 0.62, 0.62, 0.66);
            cairo_set_line_width(cairo, 1);
            cairo_stroke(cairo);
        }
        text(cairo, title, f.x + box + 8, f.y, f.height, 13, 400, ink, ink, ink, 1,
             f.width - box - 8);
        return;
    }
    if (role == "AXSlider") {
        double min = item.scene.minValue, max = item.scene.maxValue;
        double fraction =
            std::clamp((item.value.number().value_or(min) - min) / (max - min), 0.0, 1.0);
        double mid = f.y + f.height / 2;
        roundedRect(cairo, f.x, mid - 2, f.width, 4, 2);
        rgb(cairo, 0.8, 0.8, 0.84);
        cairo_fill(cairo);
        roundedRect(cairo, f.x, mid - 2, f.width * fraction, 4, 2);
        rgb(cairo, accent[0], accent[1], accent[2]);
        cairo_fill(cairo);
        cairo_arc(cairo, f.x + f.width * fraction, mid, std::min(9.0, f.height / 2), 0, 2 * M_PI);
        rgb(cairo, 1, 1, 1);
        cairo_fill_preserve(cairo);
        rgb(cairo, 0.6, 0.6, 0.65);
        cairo_set_line_width(cairo, 1);
        cairo_stroke(cairo);
        return;
    }
    if (role == "AXScrollArea") {
        roundedRect(cairo, f.x, f.y, f.width, f.height, 6);
        rgb(cairo, 1, 1, 1);
        cairo_fill_preserve(cairo);
        rgb(cairo, 0.78, 0.78, 0.82);
        cairo_set_line_width(cairo, 1);
        cairo_stroke(cairo);
        return;
    }
    // Anything else: a labelled outline, so it is at least visible.
    rgb(cairo, 0.7, 0.7, 0.74);
    cairo_set_line_width(cairo, 1);
    cairo_rectangle(cairo, f.x + 0.5, f.y + 0.5, f.width - 1, f.height - 1);
    cairo_stroke(cairo);
    text(cairo, title.empty() ? item.scene.description.value_or("") : title, f.x + 6, f.y, f.height,
         12, 400, ink, ink, ink, 1, f.width - 12);
}

}  // namespace

void text(cairo_t* cairo, const std::string& content, double x, double y, double height,
          double size, int weight, double red, double green, double blue, double alpha,
          double maxWidth, bool centered) {
    if (content.empty()) {
        return;
    }
    PangoLayout* layout = pango_cairo_create_layout(cairo);
    // Fixed font options so that the same scene gives the same pixels everywhere.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    pango_layout_context_changed(layout);
    cairo_font_options_destroy(options);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, content.c_str(), static_cast<int>(content.size()));
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    if (maxWidth > 0) {
        pango_layout_set_width(layout, static_cast<int>(maxWidth * PANGO_SCALE));
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    if (centered && maxWidth > 0) {
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    }
    int width = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &width, &textHeight);
    cairo_move_to(cairo, x, y + (height - textHeight) / 2);
    cairo_set_source_rgba(cairo, red, green, blue, alpha);
    pango_cairo_show_layout(cairo, layout);
    g_object_unref(layout);
}

void paint(cairo_t* cairo, const Window& window, const std::function<Rect(int)>& frameOf,
           const std::function<bool(int)>& visible) {
    double width = window.frame.width, height = window.frame.height;
    cairo_save(cairo);
    roundedRect(cairo, 0, 0, width, height, 10);
    cairo_clip(cairo);
    rgb(cairo, 0.965, 0.965, 0.975);
    cairo_paint(cairo);
    // Title bar with the three window buttons and the centred title.
    cairo_rectangle(cairo, 0, 0, width, titleBarHeight);
    rgb(cairo, 0.91, 0.91, 0.93);
    cairo_fill(cairo);
    cairo_rectangle(cairo, 0, titleBarHeight - 1, width, 1);
    rgb(cairo, 0.8, 0.8, 0.83);
    cairo_fill(cairo);
    const double buttons[3][3] = {{1, 0.37, 0.34}, {1, 0.74, 0.18}, {0.16, 0.79, 0.25}};
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cairo, 14 + i * 20, titleBarHeight / 2, 6, 0, 2 * M_PI);
        rgb(cairo, buttons[i][0], buttons[i][1], buttons[i][2]);
        cairo_fill(cairo);
    }
    text(cairo, window.title, 80, 0, titleBarHeight, 13, 600, 0.2, 0.2, 0.22, 1, width - 160, true);

    for (std::size_t i = 0; i < window.elements.size(); ++i) {
        const Element& item = window.elements[i];
        int index = static_cast<int>(i);
        if (!item.scene.frame || !visible(index)) {
            continue;
        }
        cairo_save(cairo);
        // Rows of a scroll area are clipped to it.
        for (int up = item.parent; up >= 0;
             up = window.elements[static_cast<std::size_t>(up)].parent) {
            const Element& ancestor = window.elements[static_cast<std::size_t>(up)];
            if (ancestor.scene.role == "AXScrollArea" && ancestor.scene.frame) {
                Rect clip = frameOf(up);
                cairo_rectangle(cairo, clip.x + 1, clip.y + 1, clip.width - 2, clip.height - 2);
                cairo_clip(cairo);
            }
        }
        Rect frame = frameOf(index);
        bool row =
            item.parent >= 0 &&
            window.elements[static_cast<std::size_t>(item.parent)].scene.role == "AXScrollArea";
        if (row) {
            int position = 0;
            for (int sibling : window.elements[static_cast<std::size_t>(item.parent)].children) {
                if (sibling == index)
                    break;
                ++position;
            }
            if (position % 2 == 1) {
                cairo_rectangle(cairo, frame.x, frame.y, frame.width, frame.height);
                rgb(cairo, 0.95, 0.95, 0.97);
                cairo_fill(cairo);
            }
            const std::string* value = item.value.string();
            text(cairo, value ? *value : displayTitle(item).value_or(""), frame.x + 12, frame.y,
                 frame.height, 13, 400, 0.12, 0.12, 0.14, 1, frame.width - 24);
        } else {
            paintElement(cairo, item, frame, window.focused == index);
        }
        cairo_restore(cairo);
    }
    cairo_restore(cairo);
    roundedRect(cairo, 0.5, 0.5, width - 1, height - 1, 10);
    rgb(cairo, 0, 0, 0, 0.25);
    cairo_set_line_width(cairo, 1);
    cairo_stroke(cairo);
}

}  // namespace mirl::platform::virtualdesktop::WindowPainter
