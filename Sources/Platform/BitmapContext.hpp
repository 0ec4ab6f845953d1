#pragma once

// A W x H drawing surface in the Image pixel format, with the coordinate
// system of a bitmap context: origin at the BOTTOM LEFT, y growing upwards,
// one unit per pixel. Callers that think in top-left coordinates flip
// themselves (y' = H - y - h).
//
// Backed by Cairo; the same code serves every desktop backend.
// Threading: one thread at a time; not shared.

#include <memory>
#include <optional>

#include "Geometry.hpp"
#include "Image.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace mirl::platform {

class BitmapContext {
  public:
    // Largest side accepted; a bigger request fails like an allocation failure.
    static constexpr int maxSide = 16384;

    // A transparent-black bitmap, or nothing when it cannot be created
    // (non-positive or too large sides, out of memory).
    static std::unique_ptr<BitmapContext> create(int width, int height);
    ~BitmapContext();
    BitmapContext(const BitmapContext&) = delete;
    BitmapContext& operator=(const BitmapContext&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Draws `image` scaled into `destination` (bottom-left coordinates) with
    // bilinear filtering, over what is already there.
    void drawImage(const Image& image, const Rect& destination);
    // Sets the fill colour (components 0...1, not premultiplied).
    void setFillColor(double red, double green, double blue, double alpha = 1.0);
    // Fills `rect` (bottom-left coordinates) with the fill colour; parts
    // outside the bitmap or the clip are dropped.
    void fillRect(const Rect& rect);
    // Narrows the clip to `rect`, until resetClip().
    void clipToRect(const Rect& rect);
    void resetClip();

    // A copy of the current pixels, or nothing when it cannot be made.
    ImageRef makeImage() const;

    // The Cairo context, already flipped to bottom-left coordinates, for
    // drawing that the calls above do not cover.
    cairo_t* cairo() { return cairo_; }

  private:
    BitmapContext(int width, int height, cairo_surface_t* surface, cairo_t* cairo);

    int width_;
    int height_;
    cairo_surface_t* surface_;
    cairo_t* cairo_;
    double fill_[4] = {0, 0, 0, 1};
};

}  // namespace mirl::platform
