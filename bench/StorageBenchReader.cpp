// One keychain read, made from this library rather than from the benchmark
// program, so that the call binds through the loader as a host app's does.

#include <Security/Security.h>

extern "C" __attribute__((visibility("default"))) OSStatus storageBenchRead(CFDictionaryRef query) {
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query, &result);
    if (result != nullptr) {
        CFRelease(result);
    }
    return status;
}
