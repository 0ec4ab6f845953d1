/*
 * Wraps a cairo ARGB32 image surface, shared among copies of Image, so tests can paint into it and
 * read pixels back. blank makes the surface, and drawn paints it through a temporary cairo context
 * and then flushes it. pixel, alpha, pixels and alphaSum then read the raw surface memory
 * directly.
 */
#pragma once

// Drawing into image surfaces and reading pixels back, for the overlay tests.

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mirl::overlay {

struct Image {
    std::shared_ptr<cairo_surface_t> surface;

    static Image blank(int width, int height) {
        return {std::shared_ptr<cairo_surface_t>(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy)};
    }
    // Draws with `paint` on a fresh transparent image.
    static Image drawn(int width, int height, const std::function<void(cairo_t*)>& paint) {
        Image image = blank(width, height);
        cairo_t* cr = cairo_create(image.surface.get());
        paint(cr);
        cairo_destroy(cr);
        // Flushing finishes pending drawing, so the reads below see what paint drew.
        cairo_surface_flush(image.surface.get());
        return image;
    }

    int width() const { return cairo_image_surface_get_width(surface.get()); }
    int height() const { return cairo_image_surface_get_height(surface.get()); }
    std::uint32_t pixel(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        int stride = cairo_image_surface_get_stride(surface.get());
        // Rows are stride bytes apart, which can be more than width * 4. Each pixel is one native
        // 32-bit word with alpha in its top byte.
        return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    }
    // For a word whose top byte is 0x80, this gives 128 / 255, about 0.502.
    double alpha(int x, int y) const { return static_cast<double>(pixel(x, y) >> 24) / 255.0; }
    // Row-major order, so pixel x, y ends up at index y * width + x.
    std::vector<std::uint32_t> pixels() const {
        std::vector<std::uint32_t> all;
        for (int y = 0; y < height(); ++y) {
            for (int x = 0; x < width(); ++x) {
                all.push_back(pixel(x, y));
            }
        }
        return all;
    }
    double alphaSum() const {
        double sum = 0;
        for (int y = 0; y < height(); ++y) {
            for (int x = 0; x < width(); ++x) {
                sum += alpha(x, y);
            }
        }
        return sum;
    }
};

}  // namespace mirl::overlay
