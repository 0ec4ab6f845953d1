#pragma once

// PNG encoding of an Image, tuned for speed: screenshots are encoded on the
// main thread for every observation, and a smaller file does not pay for a
// slower encoder at these sizes.

#include <cstdint>
#include <optional>
#include <string>

#include "Image.hpp"

namespace mirl::platform {

namespace PNGEncoder {

// The PNG file (8-bit RGBA, straight alpha, no ancillary chunks), or nothing
// when the image is empty or the encoder fails.
std::optional<std::string> encode(const Image& image);

// Premultiplied ARGB32 image to straight RGBA bytes (R, G, B, A), one row.
void unpremultiplyRow(const std::uint32_t* source, int width, unsigned char* destination);

}  // namespace PNGEncoder

}  // namespace mirl::platform
