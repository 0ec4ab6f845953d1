#include "DesktopFactory.hpp"

#include <cstdlib>
#include <string>

#include "MainRunLoop.hpp"
#include "Virtual/VirtualDesktop.hpp"

namespace mirl::platform {

std::unique_ptr<Desktop> makeDesktop(MainRunLoop& loop) {
    const char* chosen = std::getenv("MIRL_DESKTOP");
    std::string backend = chosen ? chosen : "";
    if (!backend.empty() && backend != "virtual") {
        throw DesktopSetupError("MIRL_DESKTOP names an unknown desktop: " + backend);
    }
    using virtualdesktop::Scene;
    using virtualdesktop::SceneError;
    const char* scenePath = std::getenv("MIRL_DESKTOP_SCENE");
    Scene scene;
    try {
        scene = scenePath && *scenePath ? Scene::load(scenePath) : Scene::demo();
    } catch (const SceneError& error) {
        throw DesktopSetupError(error.what());
    }
    auto desktop = std::make_unique<virtualdesktop::VirtualDesktop>(std::move(scene), loop);
    if (const char* control = std::getenv("MIRL_DESKTOP_CONTROL"); control && *control) {
        desktop->startControl(control);
    }
    return desktop;
}

}  // namespace mirl::platform
