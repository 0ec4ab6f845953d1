/*
 * Turns an Image of premultiplied ARGB32 pixels into an in-memory PNG through libspng's
 * progressive encoder. encode checks the image's size against its pixel count and configures a
 * context for 8-bit RGBA output into a buffer. It then converts one row at a time with
 * unpremultiplyRow, feeds each row to the encoder, and finally copies out the finished file.
 */
#include "PNGEncoder.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace mirl::platform::PNGEncoder {

namespace {

struct ContextDeleter {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// Screenshots are flat UI colours: zlib level 1 with the "up" filter keeps
// files close to the default settings' size at a fraction of the time.
constexpr int compressionLevel = 1;

}  // namespace

// Each pixel has alpha in its top byte, then red, green and blue; the bytes are written in R, G,
// B, A order.
void unpremultiplyRow(const std::uint32_t* source, int width, unsigned char* destination) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t pixel = source[x];
        unsigned alpha = pixel >> 24;
        unsigned red = (pixel >> 16) & 0xFF;
        unsigned green = (pixel >> 8) & 0xFF;
        unsigned blue = pixel & 0xFF;
        // Opaque pixels need no division and alpha 0 would divide by zero, so both keep their
        // stored channels. The division rounds: red 64 at alpha 128 gives (64*255 + 64) / 128 =
        // 128. The min caps a channel that exceeds its alpha at 255.
        if (alpha != 255 && alpha != 0) {
            red = std::min(255u, (red * 255 + alpha / 2) / alpha);
            green = std::min(255u, (green * 255 + alpha / 2) / alpha);
            blue = std::min(255u, (blue * 255 + alpha / 2) / alpha);
        }
        destination[0] = static_cast<unsigned char>(red);
        destination[1] = static_cast<unsigned char>(green);
        destination[2] = static_cast<unsigned char>(blue);
        destination[3] = static_cast<unsigned char>(alpha);
        destination += 4;
    }
}

std::optional<std::string> encode(const Image& image) {
    // Rejects empty images and any pixel vector that does not hold exactly width*height pixels, so
    // the row reads below stay inside it.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
        return std::nullopt;
    }
    std::unique_ptr<spng_ctx, ContextDeleter> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context) {
        return std::nullopt;
    }
    spng_ctx* ctx = context.get();
    spng_ihdr header{};
    header.width = static_cast<std::uint32_t>(image.width);
    header.height = static_cast<std::uint32_t>(image.height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1) != 0 || spng_set_ihdr(ctx, &header) != 0 ||
        spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, compressionLevel) != 0 ||
        spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP) != 0) {
        return std::nullopt;
    }
    // With no image and the progressive flag, this call only starts the file; the rows then come
    // one by one through spng_encode_row.
    if (spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> row(image.bytesPerRow());
    for (int y = 0; y < image.height; ++y) {
        unpremultiplyRow(image.pixels.data() + static_cast<std::size_t>(y) * image.width,
                         image.width, row.data());
        int status = spng_encode_row(ctx, row.data(), row.size());
        // The last row answers SPNG_EOI: the image is complete.
        if (status != 0 && !(status == SPNG_EOI && y == image.height - 1)) {
            return std::nullopt;
        }
    }
    std::size_t length = 0;
    int error = 0;
    // libspng hands over a malloc'd buffer that the caller frees, on failure as well as on
    // success.
    void* buffer = spng_get_png_buffer(ctx, &length, &error);
    if (!buffer || error != 0) {
        std::free(buffer);
        return std::nullopt;
    }
    std::string png(static_cast<const char*>(buffer), length);
    std::free(buffer);
    return png;
}

}  // namespace mirl::platform::PNGEncoder
