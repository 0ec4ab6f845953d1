#pragma once

// Decodes the Base64 PNG of an observation into RGBA pixels, so that tests
// check what the bot would actually see.

#include <openssl/evp.h>
#include <spng.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mirl::testing {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    // Red, green, blue and alpha of one pixel, top-left origin.
    std::array<int, 4> at(int x, int y) const {
        std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                        4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
    bool isBlack(int x, int y) const {
        auto p = at(x, y);
        return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
    }
};

inline std::string fromBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
    if (length < 0) {
        return {};
    }
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

inline std::optional<DecodedImage> decodePNG(const std::string& png) {
    spng_ctx* context = spng_ctx_new(0);
    if (!context) {
        return std::nullopt;
    }
    DecodedImage image;
    std::size_t size = 0;
    spng_ihdr header{};
    bool ok = spng_set_png_buffer(context, png.data(), png.size()) == 0 &&
              spng_get_ihdr(context, &header) == 0 &&
              spng_decoded_image_size(context, SPNG_FMT_RGBA8, &size) == 0;
    if (ok) {
        image.width = static_cast<int>(header.width);
        image.height = static_cast<int>(header.height);
        image.rgba.resize(size);
        ok = spng_decode_image(context, image.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    }
    spng_ctx_free(context);
    if (!ok) {
        return std::nullopt;
    }
    return image;
}

// Writes the PNG next to the test binary, for a person to look at.
inline void keepPNG(const std::string& png, const std::string& name) {
    std::ofstream(name, std::ios::binary) << png;
}

}  // namespace mirl::testing
