/*
 * Declares the CoreFoundation subset as C functions over opaque, type-checked handles, with C++
 * linkage kept plain so C and C++ callers share one set of symbols. Objects move through a fixed
 * cycle: a Create call hands an owned handle to the caller, Get calls borrow from it, and one
 * CFRelease ends it. Collections take the callback tables declared here to choose between
 * retaining, value-compared members and raw pointers. The property list, number and alert
 * declarations reuse the same handle types, so a decoded plist can be walked with the dictionary,
 * array, string and number calls.
 */
#pragma once

/*
 * The CoreFoundation surface our storage libraries use, provided on Linux by
 * libmirl-keychain. Objects are reference counted and carry a type identifier;
 * the calling code sees the same types, functions and ownership rules it would
 * see on a Mac: every Create or Copy result belongs to the caller, every Get
 * result is borrowed.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps every declared symbol exported from the shared library even when the rest of it is built
   with hidden visibility. */
#define MIRL_CF_EXPORT __attribute__((visibility("default")))

/* A one-byte unsigned integer, not C++ bool, so results are tested as zero or non-zero. */
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
/* A signed long, so counts and lengths are 64 bits wide on 64-bit Linux. */
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef double CFTimeInterval;
typedef uint32_t CFStringEncoding;

/* Every handle type below converts implicitly to this untyped pointer, which is what CFRetain,
   CFRelease and the collection calls accept. */
typedef const void* CFTypeRef;
/* Each handle points to its own incomplete struct, so handing a data object where a string is
   expected fails to compile while the contents stay hidden. */
typedef const struct MirlCFAllocator* CFAllocatorRef;
typedef const struct MirlCFString* CFStringRef;
typedef const struct MirlCFData* CFDataRef;
typedef const struct MirlCFDictionary* CFDictionaryRef;
/* The mutable handle is the same struct without const, so a mutable dictionary passes wherever
   CFDictionaryRef is taken, but not the other way round. */
typedef struct MirlCFDictionary* CFMutableDictionaryRef;
typedef const struct MirlCFArray* CFArrayRef;
typedef struct MirlCFArray* CFMutableArrayRef;
typedef const struct MirlCFNumber* CFNumberRef;
typedef const struct MirlCFBoolean* CFBooleanRef;
typedef const struct MirlCFURL* CFURLRef;
typedef const struct MirlCFError* CFErrorRef;
/* A property list may be any object, so callers check CFGetTypeID before using it as a dictionary,
   array or leaf. */
typedef CFTypeRef CFPropertyListRef;

/* The default allocator is the null allocator, as on the platform. */
#define kCFAllocatorDefault ((CFAllocatorRef)0)

/* An anonymous enum, so these are plain integer constants that fit CFStringEncoding. */
enum {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

typedef enum {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat64Type = 6,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberDoubleType = 13,
} CFNumberType;

/* Collection callbacks. Only their presence matters here: a non-null
 * callbacks argument makes the collection retain its members and compare
 * them with CFEqual; a null one stores raw pointers compared by identity. */
typedef struct {
    /* The value and array tables below lack the hash field that this key table has. */
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
    const void* hash;
} CFDictionaryKeyCallBacks;

typedef struct {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
} CFDictionaryValueCallBacks;

typedef struct {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
} CFArrayCallBacks;

MIRL_CF_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
MIRL_CF_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
MIRL_CF_EXPORT extern const CFArrayCallBacks kCFTypeArrayCallBacks;

/* Shared singletons; a decoded plist may hold an equal but distinct boolean, so compare with
   CFEqual or CFBooleanGetValue, not with ==. */
MIRL_CF_EXPORT extern const CFBooleanRef kCFBooleanTrue;
MIRL_CF_EXPORT extern const CFBooleanRef kCFBooleanFalse;

/* Any object. */
MIRL_CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef object);
/* Returns its argument, so a retain can be written inline where the handle is stored. */
MIRL_CF_EXPORT CFTypeRef CFRetain(CFTypeRef object);
/* Each Create or Copy result needs exactly one release; releasing a Get result as well frees an
   object its owner still holds. */
MIRL_CF_EXPORT void CFRelease(CFTypeRef object);
MIRL_CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef object);
/* Compares by value, so two distinct booleans of the same value are equal here. */
MIRL_CF_EXPORT Boolean CFEqual(CFTypeRef a, CFTypeRef b);

/* Strings. */
MIRL_CF_EXPORT CFTypeID CFStringGetTypeID(void);
MIRL_CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                                     CFStringEncoding encoding);
/* Length counts bytes and the bytes need no terminating NUL. */
MIRL_CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes,
                                                   CFIndex length, CFStringEncoding encoding,
                                                   Boolean isExternalRepresentation);
MIRL_CF_EXPORT CFIndex CFStringGetLength(CFStringRef string);
/* bufferSize includes room for the terminating NUL. */
MIRL_CF_EXPORT Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                                          CFStringEncoding encoding);
/* May answer null even for a valid string, so callers need CFStringGetCString as a fallback. */
MIRL_CF_EXPORT const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

/* Data. */
MIRL_CF_EXPORT CFTypeID CFDataGetTypeID(void);
MIRL_CF_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
MIRL_CF_EXPORT CFIndex CFDataGetLength(CFDataRef data);
/* A borrowed pointer, valid only while the data object is alive. */
MIRL_CF_EXPORT const UInt8* CFDataGetBytePtr(CFDataRef data);

/* Dictionaries. */
MIRL_CF_EXPORT CFTypeID CFDictionaryGetTypeID(void);
/* keys and values are parallel arrays of count entries each. */
MIRL_CF_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                                  const void** values, CFIndex count,
                                                  const CFDictionaryKeyCallBacks* keyCallBacks,
                                                  const CFDictionaryValueCallBacks* valueCallBacks);
MIRL_CF_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator, CFIndex capacity, const CFDictionaryKeyCallBacks* keyCallBacks,
    const CFDictionaryValueCallBacks* valueCallBacks);
MIRL_CF_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
/* The value is borrowed; with raw-pointer callbacks a stored null looks like a missing key, which
   CFDictionaryContainsKey tells apart. */
MIRL_CF_EXPORT const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
MIRL_CF_EXPORT Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key);
/* Both arrays must have room for CFDictionaryGetCount entries. */
MIRL_CF_EXPORT void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                                 const void** values);
MIRL_CF_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key,
                                         const void* value);
MIRL_CF_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key);

/* Arrays. */
MIRL_CF_EXPORT CFTypeID CFArrayGetTypeID(void);
MIRL_CF_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values,
                                        CFIndex count, const CFArrayCallBacks* callBacks);
MIRL_CF_EXPORT CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                      const CFArrayCallBacks* callBacks);
MIRL_CF_EXPORT CFIndex CFArrayGetCount(CFArrayRef array);
/* The value is borrowed; index must lie in 0 to CFArrayGetCount minus one. */
MIRL_CF_EXPORT const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
MIRL_CF_EXPORT void CFArrayAppendValue(CFMutableArrayRef array, const void* value);

/* Numbers and booleans. */
MIRL_CF_EXPORT CFTypeID CFNumberGetTypeID(void);
/* value points to a variable of the C type that type names, such as an int32_t for
   kCFNumberSInt32Type. */
MIRL_CF_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type,
                                          const void* value);
MIRL_CF_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
MIRL_CF_EXPORT CFTypeID CFBooleanGetTypeID(void);
MIRL_CF_EXPORT Boolean CFBooleanGetValue(CFBooleanRef boolean);

/* Property lists. Only the XML and binary formats are read. On failure the
 * result is null; no error object is made, so *error is always set to null. */
typedef enum {
    /* Named for callers that compare formats, though only the XML and binary forms are read. */
    kCFPropertyListOpenStepFormat = 1,
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
} CFPropertyListFormat;
enum {
    /* Chooses how much of the decoded result may be changed afterwards. */
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2,
};

/* On failure error receives no object, so there is nothing to release there. */
MIRL_CF_EXPORT CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator,
                                                              CFDataRef data,
                                                              CFOptionFlags options,
                                                              CFPropertyListFormat* format,
                                                              CFErrorRef* error);

/* User notification alerts. */
enum {
    kCFUserNotificationStopAlertLevel = 0,
    kCFUserNotificationNoteAlertLevel = 1,
    kCFUserNotificationCautionAlertLevel = 2,
    kCFUserNotificationPlainAlertLevel = 3,
};
enum {
    /* The value written to responseFlags; MIRL_ALERT_ANSWERS words map onto these, and any other
       word gives the default. */
    kCFUserNotificationDefaultResponse = 0,
    kCFUserNotificationAlternateResponse = 1,
    kCFUserNotificationOtherResponse = 2,
    kCFUserNotificationCancelResponse = 3,
};

/* The three URL arguments are ignored; the result is 0 once an answer was chosen and -1 when
   building the alert threw. */
MIRL_CF_EXPORT SInt32 CFUserNotificationDisplayAlert(
    CFTimeInterval timeout, CFOptionFlags flags, CFURLRef iconURL, CFURLRef soundURL,
    CFURLRef localizationURL, CFStringRef alertHeader, CFStringRef alertMessage,
    CFStringRef defaultButtonTitle, CFStringRef alternateButtonTitle,
    CFStringRef otherButtonTitle, CFOptionFlags* responseFlags);

#ifdef __cplusplus
}
#endif
