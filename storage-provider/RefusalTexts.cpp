// The texts a refused start shows, and the helpers that decide and format the
// alert. None of them keeps state.

#include "MirlStorageProvider.hpp"

#include <cstdio>
#include <cstring>

#ifndef MIRL_DOWNLOAD_URL
#error "MIRL_DOWNLOAD_URL must be set by the build"
#endif

namespace {

constexpr char kTitle[] = "Mirl couldn't open its secure storage";
// MIRL_DOWNLOAD_URL is joined in by literal concatenation, so the build must define it as a quoted
// string.
constexpr char kMessage[] =
    "Mirl keeps your sign-ins and keys locked in the Keychain. This start couldn't open them, "
    "so Mirl closed to keep them safe.\n\n"
    "Open Mirl again. If this keeps happening, download Mirl again from " MIRL_DOWNLOAD_URL
    " and replace the app. Your agents and data stay on this Mac.";

}  // namespace

const char* MirlRefusalTitle() { return kTitle; }

const char* MirlRefusalMessage() { return kMessage; }

const char* MirlRefusalQuitButton() { return "Quit"; }

const char* MirlRefusalDetailsButton() { return "Details"; }

bool MirlRefusalShowsAlert(const char* setting) {
    // An unset setting shows the alert; only the exact text "0" hides it, so "false" or "00" still
    // show it.
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

void MirlRefusalDetails(const char* reason, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The 78 is written out here and must be kept equal to kRefusalExitStatus; snprintf cuts a
    // long reason to fit size and still ends with a NUL.
    const int written = std::snprintf(buffer, size, "Secure storage start refused at: %s (exit 78).",
                                      reason == nullptr ? "unknown" : reason);
    // A negative result leaves the buffer's contents unspecified, so it is emptied.
    if (written < 0) {
        buffer[0] = '\0';
    }
}
