/*
 * Implements a Cairo-backed ARGB32 drawing surface whose user space is flipped once, at creation,
 * so the origin sits at the bottom left. Every later call draws through that flipped context.
 * drawImage undoes the flip locally so an image's top row lands at the top of its destination. The
 * fill colour is kept in the object and applied at each fillRect. makeImage flushes pending
 * drawing and copies the surface bytes into a new Image.
 */
#include "BitmapContext.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstring>

namespace mirl::platform {

namespace {

// Wraps an image's pixels as a Cairo source without copying. Cairo only reads
// a source surface, so handing it the const buffer is sound.
cairo_surface_t* sourceSurface(const Image& image) {
    auto* data = reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.pixels.data()));
    // The surface borrows image.pixels, so the image must outlive it; drawImage destroys it before
    // returning.
    return cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, image.width, image.height,
                                               static_cast<int>(image.bytesPerRow()));
}

}  // namespace

std::unique_ptr<BitmapContext> BitmapContext::create(int width, int height) {
    // Capping each side at maxSide keeps width * 4 and width * height within range for the later
    // stride check and copy.
    if (width <= 0 || height <= 0 || width > maxSide || height > maxSide) {
        return nullptr;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // makeImage copies the whole buffer in one block and Image rows are exactly width * 4 bytes,
    // so a surface with padded rows is refused.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_stride(surface) != width * 4) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // cairo_create returns a context object even on failure, so its status must be checked before
    // use.
    cairo_t* cairo = cairo_create(surface);
    if (cairo_status(cairo) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cairo);
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Bottom-left origin, y up: the convention of bitmap contexts.
    cairo_translate(cairo, 0, height);
    // After translate then scale, user (x, y) maps to device (x, height - y); with height 100, y =
    // 10 lands on device row 90.
    cairo_scale(cairo, 1, -1);
    // The object now owns both Cairo handles and releases them in the destructor.
    return std::unique_ptr<BitmapContext>(new BitmapContext(width, height, surface, cairo));
}

BitmapContext::BitmapContext(int width, int height, cairo_surface_t* surface, cairo_t* cairo)
    : width_(width), height_(height), surface_(surface), cairo_(cairo) {}

BitmapContext::~BitmapContext() {
    cairo_destroy(cairo_);
    cairo_surface_destroy(surface_);
}

void BitmapContext::drawImage(const Image& image, const Rect& destination) {
    if (image.width <= 0 || image.height <= 0 || destination.width <= 0 ||
        destination.height <= 0) {
        return;
    }
    cairo_surface_t* source = sourceSurface(image);
    cairo_save(cairo_);
    // The image's first row is its top; in bottom-left coordinates the top of
    // the destination is its max y, so un-flip inside the destination.
    cairo_translate(cairo_, destination.x, destination.y + destination.height);
    // For a 100x50 image in a 200x100 destination the scale is (2, -2), so image row 0 maps to
    // destination.y + 100 and row 50 maps to destination.y.
    cairo_scale(cairo_, destination.width / image.width, -destination.height / image.height);
    // The rectangle is in image units, so the fill covers exactly the destination.
    cairo_rectangle(cairo_, 0, 0, image.width, image.height);
    cairo_set_source_surface(cairo_, source, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cairo_);
    // Padding keeps scaled edges opaque instead of fading them into the border.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    // Equal sizes sample nearest-neighbour so a 1:1 copy keeps exact pixels; any scaling samples
    // bilinearly.
    bool exact = destination.width == image.width && destination.height == image.height;
    cairo_pattern_set_filter(pattern, exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
    cairo_fill(cairo_);
    cairo_restore(cairo_);
    // Releasing the borrowed surface only after the fill and restore means image.pixels is no
    // longer referenced once this returns.
    cairo_surface_destroy(source);
}

void BitmapContext::setFillColor(double red, double green, double blue, double alpha) {
    fill_[0] = red;
    fill_[1] = green;
    fill_[2] = blue;
    fill_[3] = alpha;
}

void BitmapContext::fillRect(const Rect& rect) {
    // The negated comparisons also reject NaN sizes.
    if (!(rect.width > 0) || !(rect.height > 0)) {
        return;
    }
    // The colour is reapplied on every call because drawImage and outside drawing through cairo()
    // replace the context's source.
    cairo_set_source_rgba(cairo_, fill_[0], fill_[1], fill_[2], fill_[3]);
    cairo_rectangle(cairo_, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cairo_);
}

void BitmapContext::clipToRect(const Rect& rect) {
    // Negative sizes are clamped to zero, so such a clip is empty and drops all drawing until
    // resetClip.
    cairo_rectangle(cairo_, rect.x, rect.y, std::max(rect.width, 0.0), std::max(rect.height, 0.0));
    cairo_clip(cairo_);
}

void BitmapContext::resetClip() {
    cairo_reset_clip(cairo_);
}

ImageRef BitmapContext::makeImage() const {
    // Flushing makes pending Cairo drawing reach the surface memory before it is read.
    cairo_surface_flush(surface_);
    auto image = std::make_shared<Image>();
    image->width = width_;
    image->height = height_;
    std::size_t count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    image->pixels.resize(count);
    // One contiguous copy is valid only because create guaranteed a stride of width * 4.
    std::memcpy(image->pixels.data(), cairo_image_surface_get_data(surface_), count * 4);
    return image;
}

}  // namespace mirl::platform
