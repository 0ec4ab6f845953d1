/*
 * Maps a permission name to the matching platform prompt and fires it, refusing names the desktop
 * has no prompt for and names outside the three known ones. The constructor only stores
 * references, so the three platform objects must outlive the controller.
 */
#include "PermissionController.hpp"

#include "Failures.hpp"

namespace mirl {

PermissionController::PermissionController(platform::Accessibility& accessibility,
                                           platform::ScreenCapture& capture,
                                           platform::Events& events)
    : accessibility_(accessibility), capture_(capture), events_(events) {}

void PermissionController::request(const std::string& name) {
    // The answers are ignored: a grant, if the owner gives one, shows in the
    // next permission check.
    if (name == "accessibility") {
        // Checked before prompting, so a desktop without this prompt fails with nothingToGrant
        // instead of quietly doing nothing.
        if (!accessibility_.hasTrustPrompt()) {
            throw failure::nothingToGrant;
        }
        static_cast<void>(accessibility_.isProcessTrusted(true));
        return;
    }
    if (name == "screenRecording") {
        if (!capture_.hasScreenCaptureAccessPrompt()) {
            throw failure::nothingToGrant;
        }
        static_cast<void>(capture_.requestScreenCaptureAccess());
        return;
    }
    if (name == "inputMonitoring") {
        if (!events_.hasListenEventAccessPrompt()) {
            throw failure::nothingToGrant;
        }
        static_cast<void>(events_.requestListenEventAccess());
        return;
    }
    // Names are compared exactly, so a differently cased name lands here.
    throw failure::unknownPermission;
}

}  // namespace mirl
