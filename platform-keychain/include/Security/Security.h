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
    errSecAuthFailed = -25293,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
    errSecBufferTooSmall = -25301,
    errSecNoSuchAttr = -25303,
    errSecInvalidItemRef = -25304,
    errSecNoSuchClass = -25306,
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

/*
 * The legacy (file-based) keychain interface: item references, attribute
 * searches, and the access objects with their access-control entries. Items
 * are the same generic passwords the item functions above see.
 */
typedef struct MirlSecKeychainItem* SecKeychainItemRef;
typedef struct MirlSecKeychainSearch* SecKeychainSearchRef;
typedef struct MirlSecAccess* SecAccessRef;
typedef struct MirlSecACL* SecACLRef;

/* Item classes and attribute tags are four-character codes. */
typedef UInt32 SecItemClass;
typedef UInt32 SecKeychainAttrType;
enum {
    kSecGenericPasswordItemClass = 0x67656e70, /* 'genp' */
};
enum {
    kSecServiceItemAttr = 0x73766365, /* 'svce' */
    kSecAccountItemAttr = 0x61636374, /* 'acct' */
    kSecLabelItemAttr = 0x6c61626c,   /* 'labl' */
};

typedef struct {
    SecKeychainAttrType tag;
    UInt32 length;
    void* data;
} SecKeychainAttribute;

typedef struct {
    UInt32 count;
    SecKeychainAttribute* attr;
} SecKeychainAttributeList;

typedef struct {
    UInt32 count;
    UInt32* tag;
    UInt32* format;
} SecKeychainAttributeInfo;

/* Authorization tags of an access-control entry. */
typedef UInt32 CSSM_ACL_AUTHORIZATION_TAG;
enum {
    CSSM_ACL_AUTHORIZATION_ANY = 1,
    CSSM_ACL_AUTHORIZATION_DELETE = 4,
    CSSM_ACL_AUTHORIZATION_EXPORT_CLEAR = 6,
    CSSM_ACL_AUTHORIZATION_DECRYPT = 11,
    CSSM_ACL_AUTHORIZATION_CHANGE_ACL = 0x10000,
    CSSM_ACL_AUTHORIZATION_CHANGE_OWNER = 0x10001,
    CSSM_ACL_AUTHORIZATION_PARTITION_ID = 0x10002,
    CSSM_ACL_AUTHORIZATION_INTEGRITY = 0x10003,
};
typedef UInt16 SecKeychainPromptSelector;

MIRL_CF_EXPORT CFTypeID SecKeychainItemGetTypeID(void);
MIRL_CF_EXPORT CFTypeID SecKeychainSearchGetTypeID(void);
MIRL_CF_EXPORT CFTypeID SecAccessGetTypeID(void);
MIRL_CF_EXPORT CFTypeID SecACLGetTypeID(void);

/* Process-wide: whether a keychain call may ask the user (for an item that
 * needs confirmation). Starts allowed. */
MIRL_CF_EXPORT OSStatus SecKeychainSetUserInteractionAllowed(Boolean state);
MIRL_CF_EXPORT OSStatus SecKeychainGetUserInteractionAllowed(Boolean* state);

/* keychainOrArray must be null (the default search list). The secret is
 * returned in memory released with SecKeychainItemFreeContent. */
MIRL_CF_EXPORT OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray,
                                                       UInt32 serviceNameLength,
                                                       const char* serviceName,
                                                       UInt32 accountNameLength,
                                                       const char* accountName,
                                                       UInt32* passwordLength,
                                                       void** passwordData,
                                                       SecKeychainItemRef* itemRef);
MIRL_CF_EXPORT OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data);

MIRL_CF_EXPORT OSStatus SecKeychainSearchCreateFromAttributes(
    CFTypeRef keychainOrArray, SecItemClass itemClass, const SecKeychainAttributeList* attrList,
    SecKeychainSearchRef* searchRef);
MIRL_CF_EXPORT OSStatus SecKeychainSearchCopyNext(SecKeychainSearchRef searchRef,
                                                  SecKeychainItemRef* itemRef);

/* Returns, for each requested tag, every value the item holds under it. */
MIRL_CF_EXPORT OSStatus SecKeychainItemCopyAttributesAndData(SecKeychainItemRef itemRef,
                                                             SecKeychainAttributeInfo* info,
                                                             SecItemClass* itemClass,
                                                             SecKeychainAttributeList** attrList,
                                                             UInt32* length, void** outData);
MIRL_CF_EXPORT OSStatus SecKeychainItemFreeAttributesAndData(SecKeychainAttributeList* attrList,
                                                             void* data);

MIRL_CF_EXPORT OSStatus SecKeychainItemCopyAccess(SecKeychainItemRef itemRef,
                                                  SecAccessRef* access);
MIRL_CF_EXPORT OSStatus SecAccessCopyACLList(SecAccessRef accessRef, CFArrayRef* aclList);
/* On entry *tagCount is the capacity of tags; on return the entry's count.
 * errSecBufferTooSmall when the entry has more tags than fit. */
MIRL_CF_EXPORT OSStatus SecACLGetAuthorizations(SecACLRef acl, CSSM_ACL_AUTHORIZATION_TAG* tags,
                                                UInt32* tagCount);
MIRL_CF_EXPORT OSStatus SecACLCopyContents(SecACLRef acl, CFArrayRef* applicationList,
                                           CFStringRef* description,
                                           SecKeychainPromptSelector* promptSelector);

#ifdef __cplusplus
}
#endif
