// Figures for the stand-in desktop:
//   png_encode_vs_libpng_default  the project's PNG encoding of a 1280 x 800
//                                 screenshot of the demo window, divided by
//                                 libpng at its default settings on the same
//                                 pixels, measured in the same run (goal: at most 0.5)
//   png_encode_ms_1280            the project's encoding time, in milliseconds
//   png_size_vs_libpng_default    the project's file size over libpng's
//   window_screenshot_ms_1280     composing the demo window at 1280 pixels
//                                 wide through the screenshot path (content
//                                 filter, stream configuration, completion),
//                                 window pixels already drawn
//   window_screenshot_redraw_ms_1280  the same when the window must redraw
//                                 itself first (text and controls with Cairo and Pango)
#include <png.h>

#include <optional>
#include <string>
#include <vector>

#include "Figures.hpp"
#include "MainRunLoop.hpp"
#include "PNGEncoder.hpp"
#include "Virtual/VirtualDesktop.hpp"

namespace {

using namespace mirl::platform;
using mirl::platform::virtualdesktop::Scene;
using mirl::platform::virtualdesktop::VirtualDesktop;

struct Demo {
    Demo() : desktop(Scene::demo(), loop) {}

    ImageRef capture() {
        ContentFilter filter{1, {101}};
        StreamConfiguration configuration;
        configuration.sourceRect = mirl::Rect{160, 120, 640, 400};  // the demo window, on display 1
        configuration.width = 1280;
        configuration.height = 800;
        configuration.showsCursor = false;
        configuration.captureResolution = CaptureResolution::best;
        ImageRef image;
        desktop.captureImage(filter, configuration,
                             [&](ScreenshotResult result) { image = result.image; });
        loop.context().restart();
        while (loop.context().poll() > 0) {
        }
        return image;
    }

    mirl::MainRunLoop loop;
    VirtualDesktop desktop;
};

Demo& demo() {
    static Demo instance;
    return instance;
}

// libpng as a program would use it without tuning: default compression level,
// default filter choice, straight RGBA rows.
std::string encodeWithLibpngDefaults(const Image& image) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp writer, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(writer))
                ->append(reinterpret_cast<char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(image.bytesPerRow());
    for (int y = 0; y < image.height; ++y) {
        PNGEncoder::unpremultiplyRow(
            image.pixels.data() + static_cast<std::size_t>(y) * image.width, image.width,
            row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::size_t projectBytes = 0;
std::size_t libpngBytes = 0;

void projectPNG(benchmark::State& state) {
    ImageRef image = demo().capture();
    for (auto _ : state) {
        auto png = PNGEncoder::encode(*image);
        projectBytes = png ? png->size() : 0;
        benchmark::DoNotOptimize(png);
    }
}

void libpngDefault(benchmark::State& state) {
    ImageRef image = demo().capture();
    for (auto _ : state) {
        auto png = encodeWithLibpngDefaults(*image);
        libpngBytes = png.size();
        benchmark::DoNotOptimize(png);
    }
}

void screenshot(benchmark::State& state) {
    demo().capture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(demo().capture());
    }
}

void screenshotRedraw(benchmark::State& state) {
    for (auto _ : state) {
        // Same size: nothing moves, but the window must draw itself again.
        demo().desktop.handleControlLine(
            R"({"op":"resizeWindow","windowId":101,"width":640,"height":400})");
        benchmark::DoNotOptimize(demo().capture());
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("png/project", projectPNG)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("png/libpng_default", libpngDefault)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("screenshot/cached", screenshot)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("screenshot/redraw", screenshotRedraw)
        ->Unit(benchmark::kMillisecond);
    return mirl::bench::runAndReport(argc, argv, [](const std::map<std::string, double>& ns) {
        mirl::bench::print("png_encode_vs_libpng_default",
                           ns.at("png/project") / ns.at("png/libpng_default"));
        mirl::bench::print("png_encode_ms_1280", ns.at("png/project") / 1e6);
        mirl::bench::print("png_size_vs_libpng_default",
                           libpngBytes ? static_cast<double>(projectBytes) / libpngBytes : 0);
        mirl::bench::print("window_screenshot_ms_1280", ns.at("screenshot/cached") / 1e6);
        mirl::bench::print("window_screenshot_redraw_ms_1280", ns.at("screenshot/redraw") / 1e6);
    });
}
