// Renders what the owner sees on one display of a virtual-desktop scene to a
// PNG file: desktop-snapshot <out.png> [display index] [scale] [scene.json]
// Without a scene file, the built-in demo scene.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "MainRunLoop.hpp"
#include "PNGEncoder.hpp"
#include "Virtual/VirtualDesktop.hpp"

int main(int argc, char** argv) {
    using namespace mirl::platform;
    using namespace mirl::platform::virtualdesktop;
    if (argc < 2) {
        std::cerr << "usage: desktop-snapshot <out.png> [display] [scale] [scene.json]\n";
        return 2;
    }
    try {
        std::size_t display = argc > 2 ? std::stoul(argv[2]) : 0;
        double scale = argc > 3 ? std::stod(argv[3]) : 1;
        Scene scene = argc > 4 ? Scene::load(argv[4]) : Scene::demo();
        mirl::MainRunLoop loop;
        VirtualDesktop desktop(std::move(scene), loop);
        ImageRef image = desktop.snapshot(display, scale);
        auto png = image ? PNGEncoder::encode(*image) : std::nullopt;
        if (!png) {
            std::cerr << "desktop-snapshot: no such display or the image could not be encoded\n";
            return 1;
        }
        std::ofstream(argv[1], std::ios::binary) << *png;
    } catch (const std::exception& error) {
        std::cerr << "desktop-snapshot: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
