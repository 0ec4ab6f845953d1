#pragma once

// Shared by the C entry points of the stand-in.

#include <Security/Security.h>

#include <new>

namespace mirl::keychain {

// Runs `body` and turns any C++ exception into a status code: no exception
// may leave a C entry point.
template <typename F>
OSStatus guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return errSecAllocate;
    } catch (...) {
        return errSecNotAvailable;
    }
}

}  // namespace mirl::keychain
