/*
 * Measures and draws attributed text with Pango on Cairo. Both measuring and drawing build a
 * layout through fillLayout, which joins the runs into one string and gives each run's byte range
 * its own font, colour and alpha. Measuring uses a per-thread context on the default font map, and
 * drawing uses a context made for the given cairo_t. Both set resolution 72 and the same unhinted,
 * unrounded font options, so a measured width matches the drawn one. Truncation is found by giving
 * a measuring layout the same width and end ellipsis that drawText sets.
 */
#include "Text.hpp"

#include <pango/pangocairo.h>

#include <memory>

namespace mirl::overlay {

namespace {

// A comma-separated family list parsed by pango_font_description_from_string, which lets Pango use
// the first family it can find.
constexpr const char* kFontFamilies = "Inter, Helvetica Neue, DejaVu Sans, sans-serif";

struct PangoDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct AttrListDeleter {
    void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};
struct FontDescriptionDeleter {
    void operator()(PangoFontDescription* description) const {
        pango_font_description_free(description);
    }
};

using LayoutPtr = std::unique_ptr<PangoLayout, PangoDeleter>;

// Hinting and glyph-position rounding are off so that advances stay fractional and do not depend
// on device scale. Both the measuring and the drawing context must get these options, or a
// measured width could differ from the drawn one.
void configureContext(PangoContext* context) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
}

// Measuring needs no surface: a context of its own on the default font map.
PangoContext* measuringContext() {
    // One context per thread, made on first use and unreffed when the thread ends. Resolution 72
    // makes one point one user-space unit.
    thread_local std::unique_ptr<PangoContext, PangoDeleter> context = [] {
        PangoContext* made = pango_font_map_create_context(pango_cairo_font_map_get_default());
        pango_cairo_context_set_resolution(made, 72);
        configureContext(made);
        return std::unique_ptr<PangoContext, PangoDeleter>(made);
    }();
    return context.get();
}

// Maps a 0...1 component to Pango's 16-bit channel, clamping and rounding to nearest: 0.5 gives
// 32767.5 + 0.5 = 32768, and 1.2 clamps to 65535.
guint16 channel(double value) {
    double clamped = value < 0 ? 0 : (value > 1 ? 1 : value);
    return static_cast<guint16>(clamped * 65535.0 + 0.5);
}

// Fills the layout with the runs, each with its own font, colour and alpha.
void fillLayout(PangoLayout* layout, const AttributedText& text) {
    // Attribute indexes are byte offsets into this joined UTF-8 string, so each run covers its
    // byte length and the runs lie back to back: a 3-byte run after a 5-byte one covers bytes 5 to
    // 8.
    std::string joined = plainText(text);
    pango_layout_set_text(layout, joined.c_str(), static_cast<int>(joined.size()));
    std::unique_ptr<PangoAttrList, AttrListDeleter> attributes(pango_attr_list_new());
    guint start = 0;
    for (const TextRun& run : text) {
        guint end = start + static_cast<guint>(run.text.size());
        std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> description(
            pango_font_description_from_string(kFontFamilies));
        // An absolute size in Pango units: 13 becomes 13 * PANGO_SCALE, which at resolution 72 is
        // 13 view points.
        pango_font_description_set_absolute_size(description.get(), run.font.size * PANGO_SCALE);
        // FontWeight's values are the CSS-style numbers (400 to 700) that PangoWeight also uses,
        // so a cast is enough.
        pango_font_description_set_weight(description.get(),
                                          static_cast<PangoWeight>(run.font.weight));
        PangoAttribute* font = pango_attr_font_desc_new(description.get());
        PangoAttribute* color = pango_attr_foreground_new(
            channel(run.color.red), channel(run.color.green), channel(run.color.blue));
        PangoAttribute* alpha = pango_attr_foreground_alpha_new(channel(run.color.alpha));
        for (PangoAttribute* attribute : {font, color, alpha}) {
            attribute->start_index = start;
            attribute->end_index = end;
            // The list takes ownership of each inserted attribute. The description is copied into
            // its attribute, so freeing it at the end of the iteration is fine.
            pango_attr_list_insert(attributes.get(), attribute);
        }
        start = end;
    }
    pango_layout_set_attributes(layout, attributes.get());
    pango_layout_set_single_paragraph_mode(layout, TRUE);
}

LayoutPtr measuringLayout(const AttributedText& text) {
    LayoutPtr layout(pango_layout_new(measuringContext()));
    fillLayout(layout.get(), text);
    return layout;
}

}  // namespace

std::string plainText(const AttributedText& text) {
    std::string joined;
    for (const TextRun& run : text) {
        joined += run.text;
    }
    return joined;
}

TextSize measureText(const AttributedText& text) {
    LayoutPtr layout = measuringLayout(text);
    PangoRectangle logical{};
    // Logical extents, not ink extents, give the advance width and the line height, both in Pango
    // units.
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return {static_cast<double>(logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
}

double measureWidth(const std::string& text, Font font) {
    return measureText({{text, font, {}}}).width;
}

bool textTruncates(const AttributedText& text, double maxWidth) {
    // A width of zero or less means no limit in drawText, so the text is never cut.
    if (maxWidth <= 0) {
        return false;
    }
    LayoutPtr layout = measuringLayout(text);
    pango_layout_set_width(layout.get(), static_cast<int>(maxWidth * PANGO_SCALE));
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    return pango_layout_is_ellipsized(layout.get());
}

void drawText(cairo_t* cr, const AttributedText& text, Point origin, double maxWidth) {
    LayoutPtr layout(pango_cairo_create_layout(cr));
    // The layout has its own context for cr. It gets the measuring settings here, and
    // pango_layout_context_changed drops anything computed under the old ones before the text is
    // set.
    configureContext(pango_layout_get_context(layout.get()));
    pango_cairo_context_set_resolution(pango_layout_get_context(layout.get()), 72);
    pango_layout_context_changed(layout.get());
    fillLayout(layout.get(), text);
    if (maxWidth > 0) {
        pango_layout_set_width(layout.get(), static_cast<int>(maxWidth * PANGO_SCALE));
        pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    }
    cairo_save(cr);
    cairo_move_to(cr, origin.x, origin.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

}  // namespace mirl::overlay
