#pragma once

// An immutable image: W x H pixels, 8 bits per component, 4 bytes per pixel,
// W x 4 bytes per row, premultiplied alpha, rows stored top row first.
//
// Each pixel is one native-endian 32-bit word 0xAARRGGBB (Cairo's ARGB32), so
// the bytes in memory are B, G, R, A on little-endian machines. This is also
// the layout of 24/32-bit X11 images, so a real desktop can hand its pixels
// over without converting them.
//
// Images are shared by `std::shared_ptr<const Image>`; they never change once made.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mirl::platform {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // width * height words, top row first

    std::size_t bytesPerRow() const { return static_cast<std::size_t>(width) * 4; }
    std::uint32_t pixel(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

using ImageRef = std::shared_ptr<const Image>;

}  // namespace mirl::platform
