/*
 * Keeps X errors from ending the process by counting them per thread, and reads window properties
 * and titles. initialiseXlib installs the counting handler once; an ErrorTrap remembers the count
 * at construction, and failed() syncs so every reply and error has arrived before comparing.
 * windowProperty and windowTitle free each buffer Xlib returns and check its type and format
 * before using it.
 */
#include "X11Support.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <mutex>

namespace mirl::platform::x11 {

namespace {

// Thread-local, so a trap only sees errors handled on the thread that created it.
thread_local int errorCount = 0;
thread_local int lastErrorCode = 0;

// Returning 0 lets Xlib carry on instead of exiting on the error.
int recordError(Display*, XErrorEvent* event) {
    ++errorCount;
    lastErrorCode = event->error_code;
    return 0;
}

}  // namespace

void initialiseXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Must run before any other Xlib call on any connection to take effect.
        XInitThreads();
        XSetErrorHandler(recordError);
    });
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), saved_(errorCount) {
    // lastErrorCode is reset so that lastError() reports only failures seen since this trap began.
    lastErrorCode = 0;
}

ErrorTrap::~ErrorTrap() = default;

bool ErrorTrap::failed() {
    // Errors arrive asynchronously; syncing first makes every earlier request's error counted
    // before the comparison.
    XSync(display_, False);
    return errorCount != saved_;
}

int ErrorTrap::lastError() const {
    return lastErrorCode;
}

std::optional<std::vector<unsigned long>> windowProperty(Display* display, Window window,
                                                         Atom property, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for at most 1024 32-bit items; a longer property is cut there.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format,
                           &count, &after, &data) != Success) {
        return std::nullopt;
    }
    // A missing property also lands here, since its actual type comes back as None.
    if (actualType != type || format != 32) {
        if (data) {
            XFree(data);
        }
        return std::nullopt;
    }
    // Xlib hands format-32 data back as an array of unsigned long, whatever the platform's long
    // width.
    auto* items = reinterpret_cast<unsigned long*>(data);
    std::vector<unsigned long> values(items, items + count);
    XFree(data);
    return values;
}

std::string windowTitle(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The 4096 length is in 32-bit units, allowing up to 16384 bytes of title.
    if (XGetWindowProperty(display, window, netName, 0, 4096, False, utf8, &actualType, &format,
                           &count, &after, &data) == Success &&
        data && actualType == utf8 && format == 8) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    if (data) {
        XFree(data);
    }
    // Falls back to the legacy WM_NAME when _NET_WM_NAME is missing or not UTF-8.
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return {};
}

}  // namespace mirl::platform::x11
