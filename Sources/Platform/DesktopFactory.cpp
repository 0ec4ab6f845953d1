#include "DesktopFactory.hpp"

#include <cstdlib>
#include <string>

#include "MainRunLoop.hpp"

namespace mirl::platform {

std::unique_ptr<Desktop> makeDesktop(MainRunLoop& loop) {
    (void)loop;
    const char* chosen = std::getenv("MIRL_DESKTOP");
    std::string backend = chosen ? chosen : "";
    if (backend.empty() || backend == "virtual") {
        throw DesktopSetupError("The virtual desktop is not built yet");
    }
    throw DesktopSetupError("MIRL_DESKTOP names an unknown desktop: " + backend);
}

}  // namespace mirl::platform
