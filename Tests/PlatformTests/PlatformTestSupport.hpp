#pragma once

// A virtual desktop on a main run loop that the test drives by hand, and
// small readers for the images it produces.

#include <spng.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MainRunLoop.hpp"
#include "PNGEncoder.hpp"
#include "Virtual/VirtualDesktop.hpp"

namespace mirl::platform::testing {

using virtualdesktop::Scene;
using virtualdesktop::VirtualDesktop;

struct DesktopFixture {
    explicit DesktopFixture(Scene scene = Scene::demo())
        : loop(std::make_unique<MainRunLoop>()),
          desktop(std::make_unique<VirtualDesktop>(std::move(scene), *loop)) {}
    ~DesktopFixture() {
        desktop.reset();
        loop.reset();
    }

    // Runs every handler that is ready now (and those they post), no timers waited for.
    void pump() {
        loop->context().restart();
        while (loop->context().poll() > 0) {
        }
    }
    // Runs the loop until `done` holds or `limit` passes on the loop's timers.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        auto end = std::chrono::steady_clock::now() + limit;
        loop->context().restart();
        while (!done() && std::chrono::steady_clock::now() < end) {
            loop->context().run_one_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    ShareableContentResult content(ShareableContentOptions options = {}) {
        std::optional<ShareableContentResult> result;
        desktop->getShareableContent(options,
                                     [&](ShareableContentResult r) { result = std::move(r); });
        pump();
        return std::move(*result);
    }
    ScreenshotResult screenshot(const ContentFilter& filter,
                                const StreamConfiguration& configuration) {
        std::optional<ScreenshotResult> result;
        desktop->captureImage(filter, configuration,
                              [&](ScreenshotResult r) { result = std::move(r); });
        pump();
        return std::move(*result);
    }
    // Posts an event as the helper does.
    void post(std::uint32_t type, Point at, std::int64_t tag = 0x4D49524C53484C50) {
        auto event = desktop->createMouseEvent(nullptr, type, at, MouseButton::left);
        event->setIntegerField(EventField::sourceUserData, tag);
        desktop->post(EventTapLocation::hid, *event);
    }
    void click(Point at) {
        post(EventType::leftMouseDown, at);
        post(EventType::leftMouseUp, at);
    }
    JSONValue control(const std::string& line) {
        return JSONValue::parse(desktop->handleControlLine(line));
    }
    JSONValue state() { return control(R"({"op":"state"})"); }
    JSONValue element(const std::string& testId) { return *state().find("elements")->find(testId); }

    std::unique_ptr<MainRunLoop> loop;
    std::unique_ptr<VirtualDesktop> desktop;
};

struct RGBA {
    int r, g, b, a;
};

inline RGBA rgba(std::uint32_t pixel) {
    return RGBA{static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
                static_cast<int>(pixel & 0xFF), static_cast<int>(pixel >> 24)};
}

// Decodes a PNG to straight RGBA bytes; nothing when it is not a valid PNG.
struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> rgba;
};

inline std::optional<Decoded> decodePNG(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr header{};
    std::size_t size = 0;
    Decoded out;
    bool ok = spng_get_ihdr(ctx, &header) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
    if (ok) {
        out.width = header.width;
        out.height = header.height;
        out.rgba.resize(size);
        ok = spng_decode_image(ctx, out.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    }
    spng_ctx_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

// Writes an image for a person to look at; returns the path.
inline std::string writeArtifact(const std::string& name, const Image& image) {
    std::filesystem::create_directories(MIRL_PLATFORM_ARTIFACTS);
    std::string path = std::string(MIRL_PLATFORM_ARTIFACTS) + "/" + name;
    if (auto png = PNGEncoder::encode(image)) {
        std::ofstream(path, std::ios::binary) << *png;
    }
    return path;
}

// How many pixels of a rectangle are close to a colour.
inline int countNear(const Image& image, int x0, int y0, int x1, int y1, RGBA colour,
                     int tolerance = 24) {
    int count = 0;
    for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
        for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
            RGBA p = rgba(image.pixel(x, y));
            if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
                std::abs(p.b - colour.b) <= tolerance && std::abs(p.a - colour.a) <= tolerance) {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace mirl::platform::testing
