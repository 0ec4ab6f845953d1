/*
 * Chooses the desktop backend from environment variables and builds it on the given main run loop.
 * Every setup failure surfaces as DesktopSetupError. After the choice, either the X11 desktop is
 * returned or a virtual desktop is built from a loaded or built-in scene, with its control socket
 * started when one is named.
 */
#include "DesktopFactory.hpp"

#include <cstdlib>
#include <string>

#include "MainRunLoop.hpp"
#include "Virtual/VirtualDesktop.hpp"
#ifdef MIRL_HAVE_X11
#include "X11/X11Desktop.hpp"
#endif

namespace mirl::platform {

std::unique_ptr<Desktop> makeDesktop(MainRunLoop& loop) {
    const char* chosen = std::getenv("MIRL_DESKTOP");
    std::string backend = chosen ? chosen : "";
    // Without a choice, a session with an X display gets the real desktop,
    // unless a scene is named: scenes only describe the virtual desktop.
    if (backend.empty()) {
        const char* display = std::getenv("DISPLAY");
        const char* scene = std::getenv("MIRL_DESKTOP_SCENE");
        bool sceneNamed = scene && *scene;
        // DISPLAY ":0" with no scene gives x11; the same DISPLAY with a non-empty scene path, or
        // an empty DISPLAY, gives virtual.
        backend = display && *display && !sceneNamed ? "x11" : "virtual";
    }
    if (backend == "x11") {
#ifdef MIRL_HAVE_X11
        return std::make_unique<x11::X11Desktop>(loop);
#else
        // An explicit x11 request in a build without X11 fails rather than falling back to the
        // virtual desktop.
        throw DesktopSetupError("This helper was built without the X11 desktop");
#endif
    }
    if (backend != "virtual") {
        throw DesktopSetupError("MIRL_DESKTOP names an unknown desktop: " + backend);
    }
    using virtualdesktop::Scene;
    using virtualdesktop::SceneError;
    const char* scenePath = std::getenv("MIRL_DESKTOP_SCENE");
    Scene scene;
    try {
        scene = scenePath && *scenePath ? Scene::load(scenePath) : Scene::demo();
    } catch (const SceneError& error) {
        // Rewrapping gives start-up one error type while keeping the scene's message.
        throw DesktopSetupError(error.what());
    }
    auto desktop = std::make_unique<virtualdesktop::VirtualDesktop>(std::move(scene), loop);
    // An empty value is treated like an unset one.
    if (const char* control = std::getenv("MIRL_DESKTOP_CONTROL"); control && *control) {
        desktop->startControl(control);
    }
    return desktop;
}

}  // namespace mirl::platform
