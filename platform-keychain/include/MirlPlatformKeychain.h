#pragma once

/*
 * Controls that exist only in the Linux stand-in, for tests and tools: where
 * the keychain store lives, and how the user-notification alert is observed
 * and answered when no person is there to press a button.
 *
 * Store location: the path given to MirlKeychainSetStorePath, else the
 * environment variable MIRL_KEYCHAIN_STORE, else
 * $HOME/Library/Keychains/mirl-keychain.sqlite (the user database's home
 * directory when HOME is unset or empty).
 *
 * Alerts: CFUserNotificationDisplayAlert never writes to standard error. When
 * MIRL_ALERT_RECORD names a file, each alert is appended to it as a block of
 * "key=value" lines between "alert" and "end" (line feeds inside texts are
 * written as "\n", backslashes as "\\"). The answer is taken in turn from the
 * comma-separated list in MIRL_ALERT_ANSWERS ("default", "alternate", "other"
 * or "cancel"); without one the default button is pressed. An in-process
 * handler set with MirlUserNotificationSetHandler replaces both.
 *
 * Legacy keychain: an item seeded as needing confirmation is the one kind
 * that prompts. While user interaction is allowed, reading its secret shows
 * the prompt as an alert (recorded as above; the default button allows);
 * while it is not, the read fails with errSecInteractionNotAllowed. When
 * MIRL_KEYCHAIN_INTERACTION_STATUS holds a non-zero status,
 * SecKeychainSetUserInteractionAllowed fails with it and changes nothing.
 */

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Points the store at path (null returns to the default) and closes any open
 * store. Returns 1 on success. */
MIRL_CF_EXPORT int MirlKeychainSetStorePath(const char* path);

/* Writes the path of the store that the next call would use into buffer.
 * Returns 1 when it fitted. */
MIRL_CF_EXPORT int MirlKeychainCopyStorePath(char* buffer, CFIndex bufferSize);

typedef struct {
    CFTimeInterval timeout;
    CFOptionFlags flags;
    const char* header;
    const char* message;
    const char* defaultButton;
    const char* alternateButton;
    const char* otherButton;
    int wantsResponse;
} MirlShownAlert;

/* Returns the response flags for the alert that was shown. */
typedef CFOptionFlags (*MirlUserNotificationHandler)(const MirlShownAlert* alert, void* context);

MIRL_CF_EXPORT void MirlUserNotificationSetHandler(MirlUserNotificationHandler handler,
                                                   void* context);

/* A boolean object that is equal to, but not identical with, the singleton of
 * the same value, as a decoded property list may hold. Released by the
 * caller. */
MIRL_CF_EXPORT CFBooleanRef MirlCFBooleanCreateDistinct(Boolean value);

/* A string of the given UTF-8 bytes for which CFStringGetCStringPtr answers
 * null, as the platform does for strings it does not keep as one C string.
 * Null when the bytes are not UTF-8. Released by the caller. */
MIRL_CF_EXPORT CFStringRef MirlCFStringCreateWithoutCStringPtr(const UInt8* bytes,
                                                               CFIndex length);

/* The four keychain item functions, in one table. */
typedef struct {
    OSStatus (*copyMatching)(CFDictionaryRef query, CFTypeRef* result);
    OSStatus (*add)(CFDictionaryRef attributes, CFTypeRef* result);
    OSStatus (*update)(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
    OSStatus (*remove)(CFDictionaryRef query);
} MirlKeychainItemFunctions;

/* Stands in for the loader's interposition of the item functions, which on
 * the Mac applies to every image whatever its binding. After this call every
 * call of SecItemCopyMatching, SecItemAdd, SecItemUpdate and SecItemDelete
 * exported here, including those of an image that bound to this library
 * directly (RTLD_DEEPBIND, or a lookup by handle), goes to `routes`. `store`
 * receives the functions that reach the store itself, for the one caller
 * that took the routing; nobody else can obtain them afterwards.
 *
 * The routing is set once per process and never removed. Returns 1 when this
 * call set it, 0 when an argument or any function in `routes` is null or the
 * routing was already taken. */
MIRL_CF_EXPORT int MirlKeychainRouteItemFunctions(const MirlKeychainItemFunctions* routes,
                                                  MirlKeychainItemFunctions* store);

/* Adds items to the store in one transaction, replacing any item of the same
 * service and account. For tests and the mirl-keychain-seed tool. The script
 * has one command per line, fields separated by single spaces; every byte
 * string is written as hexadecimal, or "-" for an empty one:
 *
 *   item SERVICE ACCOUNT SECRET     starts a generic password
 *   confirm                         its secret may be read only after a prompt
 *   attribute TAG VALUE             one more value under the four-character
 *                                   attribute TAG ("svce", "acct", "labl")
 *   acl TAGS DESCRIPTION            appends an access-control entry; TAGS is a
 *                                   comma-separated list of authorization tags
 *                                   (decimal, or hexadecimal with "0x"), "-"
 *                                   for none; DESCRIPTION is UTF-8
 *
 * Returns 1 when every line was understood and the items were stored. */
MIRL_CF_EXPORT int MirlKeychainSeedItems(const char* script);

#ifdef __cplusplus
}
#endif
