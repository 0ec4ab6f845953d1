#pragma once

/*
 * The Security framework's keychain item interface, provided on Linux by
 * libmirl-keychain over a per-user SQLite store. Status codes are the
 * framework's OSStatus values so that callers can be written as for the Mac.
 */

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;

enum {
    errSecSuccess = 0,
    errSecUnimplemented = -4,
    errSecParam = -50,
    errSecAllocate = -108,
    errSecNotAvailable = -25291,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
    errSecInteractionNotAllowed = -25308,
};

/* Item classes and attributes. */
MIRL_CF_EXPORT extern const CFStringRef kSecClass;
MIRL_CF_EXPORT extern const CFStringRef kSecClassGenericPassword;
MIRL_CF_EXPORT extern const CFStringRef kSecClassInternetPassword;
MIRL_CF_EXPORT extern const CFStringRef kSecAttrService;
MIRL_CF_EXPORT extern const CFStringRef kSecAttrAccount;
MIRL_CF_EXPORT extern const CFStringRef kSecAttrAccessGroup;

/* Search and return keys. */
MIRL_CF_EXPORT extern const CFStringRef kSecMatchLimit;
MIRL_CF_EXPORT extern const CFStringRef kSecMatchLimitOne;
MIRL_CF_EXPORT extern const CFStringRef kSecMatchLimitAll;
MIRL_CF_EXPORT extern const CFStringRef kSecReturnData;
MIRL_CF_EXPORT extern const CFStringRef kSecReturnAttributes;
MIRL_CF_EXPORT extern const CFStringRef kSecValueData;

/* Authentication user interface. */
MIRL_CF_EXPORT extern const CFStringRef kSecUseAuthenticationUI;
MIRL_CF_EXPORT extern const CFStringRef kSecUseAuthenticationUIAllow;
MIRL_CF_EXPORT extern const CFStringRef kSecUseAuthenticationUIFail;
MIRL_CF_EXPORT extern const CFStringRef kSecUseAuthenticationUISkip;

MIRL_CF_EXPORT OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
MIRL_CF_EXPORT OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
MIRL_CF_EXPORT OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
MIRL_CF_EXPORT OSStatus SecItemDelete(CFDictionaryRef query);

#ifdef __cplusplus
}
#endif
