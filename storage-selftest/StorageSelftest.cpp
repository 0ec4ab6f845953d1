// The self-test must run from an image other than the provider's: only then
// does its keychain read go through the symbol lookup that the provider's
// replacement takes over. Nothing is logged; the result is the only output.

#include "MirlStorageSelftest.hpp"

#include <Security/Security.h>

#include <cstring>

namespace {

// Builds a query for one generic-password item that asks for both its data and its attributes, so
// a match comes back as a dictionary; returns null if either string can't be made, and the caller
// owns the result.
CFDictionaryRef selftestQuery() {
    CFStringRef service =
        CFStringCreateWithCString(kCFAllocatorDefault, mirl::storage::kSelftestService,
                                  kCFStringEncodingUTF8);
    CFStringRef account = CFStringCreateWithCString(
        kCFAllocatorDefault, mirl::storage::kSelftestAccount, kCFStringEncodingUTF8);
    CFDictionaryRef query = nullptr;
    if (service != nullptr && account != nullptr) {
        const void* keys[] = {kSecClass,      kSecAttrService,      kSecAttrAccount,
                              kSecMatchLimit, kSecReturnData,       kSecReturnAttributes,
                              kSecUseAuthenticationUI};
        // kSecUseAuthenticationUIFail makes the read fail rather than prompt the user, so the
        // self-test never waits on a dialog.
        const void* values[] = {kSecClassGenericPassword, service,           account,
                                kSecMatchLimitOne,        kCFBooleanTrue,    kCFBooleanTrue,
                                kSecUseAuthenticationUIFail};
        // The dictionary retains service and account through its callbacks, so both are released
        // below either way.
        query = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 7,
                                   &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
    }
    if (service != nullptr) {
        CFRelease(service);
    }
    if (account != nullptr) {
        CFRelease(account);
    }
    return query;
}

// Passes only a dictionary whose data value is exactly the 23 marker bytes; a longer value that
// begins with the marker fails the length check.
bool carriesMarker(CFTypeRef result) {
    if (result == nullptr || CFGetTypeID(result) != CFDictionaryGetTypeID()) {
        return false;
    }
    const void* data = CFDictionaryGetValue(static_cast<CFDictionaryRef>(result), kSecValueData);
    if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID()) {
        return false;
    }
    auto* bytes = static_cast<CFDataRef>(data);
    return CFDataGetLength(bytes) == static_cast<CFIndex>(mirl::storage::kSelftestMarkerLength) &&
           std::memcmp(CFDataGetBytePtr(bytes), mirl::storage::kSelftestMarkerText,
                       mirl::storage::kSelftestMarkerLength) == 0;
}

}  // namespace

// Any status other than success, such as item not found, gives 0; result is released whatever the
// outcome, since the copy hands its ownership to the caller.
extern "C" int32_t MirlStorageExternalSelftest(void) {
    CFDictionaryRef query = selftestQuery();
    if (query == nullptr) {
        return 0;
    }
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query, &result);
    CFRelease(query);
    const bool passed = status == errSecSuccess && carriesMarker(result);
    if (result != nullptr) {
        CFRelease(result);
    }
    return passed ? 1 : 0;
}
