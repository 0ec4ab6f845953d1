// Reference-counted objects for the CoreFoundation stand-in. Everything here
// is C ABI: allocation failures become null results, never exceptions.

#include "CFObjects.hpp"

#include <MirlPlatformKeychain.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace mirl::cf {
namespace {

// Immortal, so retain and release never change them and they are never passed to delete.
MirlCFBoolean trueObject{true, true};
MirlCFBoolean falseObject{false, true};

}  // namespace

// Walks the bytes one encoded character at a time and rejects truncated sequences, overlong forms,
// values above U+10FFFF and UTF-16 surrogates.
bool isValidUtf8(const UInt8* bytes, size_t length) {
    size_t i = 0;
    while (i < length) {
        const UInt8 lead = bytes[i];
        size_t extra = 0;
        uint32_t minimum = 0;
        uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes and keeps only its payload bits; a
        // stray continuation byte or a lead from 0xf8 up falls to the failure branch.
        if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            minimum = 0x80;
            point = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            minimum = 0x800;
            point = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3;
            minimum = 0x10000;
            point = lead & 0x07;
        } else {
            return false;
        }
        // Fails when fewer than extra bytes follow the lead: a lone 0xe2 at the end has no room
        // for its two continuation bytes.
        if (length - i <= extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) {
                return false;
            }
            point = (point << 6) | (bytes[i + k] & 0x3f);
        }
        // For example, 0xc0 0x80 decodes to 0, below the two-byte minimum of 0x80, and 0xed 0xa0
        // 0x80 decodes to 0xd800, a surrogate; both are rejected.
        if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

namespace {

// Only UTF-8 and ASCII are understood; any other encoding makes the caller fail.
bool encodingAccepts(CFStringEncoding encoding, const UInt8* bytes, size_t length) {
    if (encoding == kCFStringEncodingUTF8) {
        return isValidUtf8(bytes, length);
    }
    if (encoding == kCFStringEncodingASCII) {
        for (size_t i = 0; i < length; ++i) {
            if (bytes[i] >= 0x80) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// Returns the object cast to T only when its header is valid and of the requested type, otherwise
// null.
template <typename T>
T* as(CFTypeRef object, CFTypeID type) {
    const Object* h = header(object);
    if (h == nullptr || h->type != type) {
        return nullptr;
    }
    return static_cast<T*>(const_cast<Object*>(h));
}

// Containers created without callbacks hold their members without retaining them; null members are
// never retained.
const void* retainMember(bool retains, const void* value) {
    if (retains && value != nullptr) {
        CFRetain(value);
    }
    return value;
}

void releaseMember(bool retains, const void* value) {
    if (retains && value != nullptr) {
        CFRelease(value);
    }
}

// Containers that retain compare members with CFEqual; those that do not compare pointers only.
bool memberEqual(bool byValue, const void* a, const void* b) {
    return byValue ? CFEqual(a, b) != 0 : a == b;
}

void destroy(Object* object) {
    switch (object->type) {
        case kStringType:
            delete static_cast<MirlCFString*>(object);
            return;
        // Data objects come from raw operator new plus placement new, so they are torn down the
        // same way instead of with delete.
        case kDataType: {
            auto* data = static_cast<MirlCFData*>(object);
            data->~MirlCFData();
            ::operator delete(data);
            return;
        }
        case kDictionaryType: {
            auto* dictionary = static_cast<MirlCFDictionary*>(object);
            for (size_t i = 0; i < dictionary->entries.size(); ++i) {
                releaseMember(dictionary->retains, dictionary->entries[i].first);
                releaseMember(dictionary->retains, dictionary->entries[i].second);
            }
            delete dictionary;
            return;
        }
        case kArrayType: {
            auto* array = static_cast<MirlCFArray*>(object);
            for (const void* value : array->values) {
                releaseMember(array->retains, value);
            }
            delete array;
            return;
        }
        case kNumberType:
            delete static_cast<MirlCFNumber*>(object);
            return;
        case kBooleanType:
            delete static_cast<MirlCFBoolean*>(object);
            return;
        // The keychain types from 100 on are freed by their own module.
        default:
            destroyKeychainObject(object);
            return;
    }
}

// An integer and a float compare as doubles, so 2 equals 2.0; two integers compare exactly.
bool numbersEqual(const MirlCFNumber& a, const MirlCFNumber& b) {
    if (a.isFloat || b.isFloat) {
        const double x = a.isFloat ? a.real : static_cast<double>(a.integer);
        const double y = b.isFloat ? b.real : static_cast<double>(b.integer);
        return x == y;
    }
    return a.integer == b.integer;
}

// Equal sizes plus every key of a found in b with an equal value; the order of entries does not
// matter.
bool dictionariesEqual(const MirlCFDictionary& a, const MirlCFDictionary& b) {
    if (a.entries.size() != b.entries.size()) {
        return false;
    }
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const auto& [key, value] = a.entries[i];
        // A null result counts as missing, so an entry whose value is null never matches.
        const void* other = CFDictionaryGetValue(&b, key);
        if (other == nullptr || !memberEqual(a.retains, value, other)) {
            return false;
        }
    }
    return true;
}

bool arraysEqual(const MirlCFArray& a, const MirlCFArray& b) {
    if (a.values.size() != b.values.size()) {
        return false;
    }
    for (size_t i = 0; i < a.values.size(); ++i) {
        if (!memberEqual(a.retains, a.values[i], b.values[i])) {
            return false;
        }
    }
    return true;
}

// Index of key in a dictionary, or -1.
long findKey(const MirlCFDictionary& dictionary, const void* key) {
    // A linear scan: lookup cost grows with the number of entries.
    for (size_t i = 0; i < dictionary.entries.size(); ++i) {
        if (memberEqual(dictionary.retains, dictionary.entries[i].first, key)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace

const Object* header(CFTypeRef object) {
    if (object == nullptr) {
        return nullptr;
    }
    const auto* h = static_cast<const Object*>(object);
    // A pointer whose first word is not the tag is treated as foreign and yields null.
    return h->tag == kObjectTag ? h : nullptr;
}

const std::string* stringBytes(CFTypeRef object) {
    const Object* h = header(object);
    if (h == nullptr || h->type != kStringType) {
        return nullptr;
    }
    return &static_cast<const MirlCFString*>(h)->utf8;
}

CFStringRef immortalString(const char* text) {
    // Constants are created during static initialisation and never freed.
    return new MirlCFString(text, true);
}

}  // namespace mirl::cf

using namespace mirl::cf;

extern "C" {

// The callback fields are never read; passing one of these structures, as opposed to null, is what
// makes a container retain its members.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr, nullptr,
                                                                    nullptr};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

const CFBooleanRef kCFBooleanTrue = &trueObject;
const CFBooleanRef kCFBooleanFalse = &falseObject;

// A foreign or null pointer has type 0, which matches none of the type identifiers.
CFTypeID CFGetTypeID(CFTypeRef object) {
    const Object* h = header(object);
    return h == nullptr ? 0 : h->type;
}

CFTypeRef CFRetain(CFTypeRef object) {
    const Object* h = header(object);
    if (h != nullptr && !h->immortal) {
        const_cast<Object*>(h)->references.fetch_add(1, std::memory_order_relaxed);
    }
    return object;
}

// Null, foreign and immortal objects are ignored.
void CFRelease(CFTypeRef object) {
    const Object* h = header(object);
    if (h == nullptr || h->immortal) {
        return;
    }
    auto* mutableHeader = const_cast<Object*>(h);
    // Only the call that brings the count from 1 to 0 frees the object; acquire-release ordering
    // makes other threads' earlier writes visible before it is torn down.
    if (mutableHeader->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Clearing the tag makes header reject this pointer from here on, during its own teardown
        // as well.
        mutableHeader->tag = 0;
        destroy(mutableHeader);
    }
}

CFIndex CFGetRetainCount(CFTypeRef object) {
    const Object* h = header(object);
    if (h == nullptr) {
        return 0;
    }
    // Immortal objects report LONG_MAX, since their count never changes.
    return h->immortal ? LONG_MAX : h->references.load(std::memory_order_relaxed);
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    // The same pointer is equal to itself, except that two nulls are not equal.
    if (a == b) {
        return a != nullptr;
    }
    const Object* x = header(a);
    const Object* y = header(b);
    // Objects of different types, such as a number and a boolean, are never equal.
    if (x == nullptr || y == nullptr || x->type != y->type) {
        return false;
    }
    switch (x->type) {
        case kStringType:
            return static_cast<const MirlCFString*>(x)->utf8 ==
                   static_cast<const MirlCFString*>(y)->utf8;
        case kDataType: {
            const auto* p = static_cast<const MirlCFData*>(x);
            const auto* q = static_cast<const MirlCFData*>(y);
            return p->length == q->length && std::memcmp(p->bytes(), q->bytes(), p->length) == 0;
        }
        case kDictionaryType:
            return dictionariesEqual(*static_cast<const MirlCFDictionary*>(x),
                                     *static_cast<const MirlCFDictionary*>(y));
        case kArrayType:
            return arraysEqual(*static_cast<const MirlCFArray*>(x),
                               *static_cast<const MirlCFArray*>(y));
        case kNumberType:
            return numbersEqual(*static_cast<const MirlCFNumber*>(x),
                                *static_cast<const MirlCFNumber*>(y));
        case kBooleanType:
            return static_cast<const MirlCFBoolean*>(x)->value ==
                   static_cast<const MirlCFBoolean*>(y)->value;
        // Keychain objects are equal only by identity, which the first check has already covered.
        default:
            return false;
    }
}

CFTypeID CFStringGetTypeID(void) { return kStringType; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
    // A negative length, or a null pointer with a positive length, is refused; a null pointer with
    // length 0 makes an empty string.
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return nullptr;
    }
    const auto size = static_cast<size_t>(length);
    // The bytes are stored as given, so non-UTF-8 input must be refused here; invalid UTF-8 gives
    // null.
    if (!encodingAccepts(encoding, bytes, size)) {
        return nullptr;
    }
    try {
        return new MirlCFString(std::string(reinterpret_cast<const char*>(bytes), size));
    } catch (...) {
        return nullptr;
    }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding) {
    if (text == nullptr) {
        return nullptr;
    }
    // The length is the byte count up to the first NUL.
    return CFStringCreateWithBytes(allocator, reinterpret_cast<const UInt8*>(text),
                                   static_cast<CFIndex>(std::strlen(text)), encoding, false);
}

// A non-string reports length 0, the same as an empty string.
CFIndex CFStringGetLength(CFStringRef string) {
    const std::string* bytes = stringBytes(string);
    if (bytes == nullptr) {
        return 0;
    }
    // The length is counted in UTF-16 units, as the platform does.
    CFIndex units = 0;
    // Continuation bytes are not counted; a four-byte sequence counts 2, a surrogate pair: "é"
    // (0xc3 0xa9) gives 1 and a four-byte emoji gives 2.
    for (unsigned char c : *bytes) {
        if ((c & 0xc0) != 0x80) {
            units += (c >= 0xf0) ? 2 : 1;
        }
    }
    return units;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    const std::string* bytes = stringBytes(string);
    // A buffer size of zero or less can hold nothing, not even the NUL.
    if (bytes == nullptr || buffer == nullptr || bufferSize <= 0) {
        return false;
    }
    // The copy is all or nothing: five bytes need a bufferSize of at least 6, and ASCII requested
    // for a non-ASCII string fails instead of converting.
    if (!encodingAccepts(encoding, reinterpret_cast<const UInt8*>(bytes->data()), bytes->size()) ||
        bytes->size() >= static_cast<size_t>(bufferSize)) {
        return false;
    }
    std::memcpy(buffer, bytes->data(), bytes->size());
    buffer[bytes->size()] = '\0';
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
    const std::string* bytes = stringBytes(string);
    // Strings made by MirlCFStringCreateWithoutCStringPtr always give null, so callers must be
    // ready to fall back to CFStringGetCString.
    if (bytes == nullptr || !string->directBytes ||
        !encodingAccepts(encoding, reinterpret_cast<const UInt8*>(bytes->data()), bytes->size())) {
        return nullptr;
    }
    return bytes->c_str();
}

CFTypeID CFDataGetTypeID(void) { return kDataType; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return nullptr;
    }
    const auto size = static_cast<size_t>(length);
    // One allocation holds the header and the bytes after it; the nothrow form returns null
    // instead of throwing.
    void* memory = ::operator new(sizeof(MirlCFData) + size, std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    // The bytes pointer is only dereferenced for a non-zero size, so a null pointer with length 0
    // makes an empty data object.
    auto* data = new (memory) MirlCFData(size);
    if (size > 0) {
        std::memcpy(data->bytes(), bytes, size);
    }
    return data;
}

CFIndex CFDataGetLength(CFDataRef data) {
    auto* object = as<MirlCFData>(data, kDataType);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->length);
}

// The pointer lives inside the data object and is valid only while the object is.
const UInt8* CFDataGetBytePtr(CFDataRef data) {
    auto* object = as<MirlCFData>(data, kDataType);
    return object == nullptr ? nullptr : object->bytes();
}

CFTypeID CFDictionaryGetTypeID(void) { return kDictionaryType; }

// The capacity is only a hint; the entries grow as needed.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks*) {
    // Allocation failure is caught and reported as null.
    try {
        auto* dictionary = new MirlCFDictionary();
        // Only the presence of key callbacks decides whether keys and values are retained and
        // compared by value; value callbacks are ignored.
        dictionary->retains = keyCallBacks != nullptr;
        dictionary->mutableContents = true;
        return dictionary;
    } catch (...) {
        return nullptr;
    }
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                   const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    // A negative count, or a positive count with missing arrays, is refused.
    if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr))) {
        return nullptr;
    }
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(allocator, count, keyCallBacks, valueCallBacks);
    if (dictionary == nullptr) {
        return nullptr;
    }
    for (CFIndex i = 0; i < count; ++i) {
        CFDictionarySetValue(dictionary, keys[i], values[i]);
        // Reading back after each insert catches an entry that CFDictionarySetValue dropped
        // because allocation failed, and the partial dictionary is released.
        if (CFDictionaryGetValue(dictionary, keys[i]) != values[i]) {
            CFRelease(dictionary);
            return nullptr;
        }
    }
    // Cleared only after filling, so later set and remove calls leave an immutable dictionary
    // untouched.
    dictionary->mutableContents = false;
    return dictionary;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
    auto* object = as<MirlCFDictionary>(dictionary, kDictionaryType);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->entries.size());
}

// Returns null both for a missing key and for a stored null value.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
    auto* object = as<MirlCFDictionary>(dictionary, kDictionaryType);
    if (object == nullptr) {
        return nullptr;
    }
    const long index = findKey(*object, key);
    return index < 0 ? nullptr : object->entries[static_cast<size_t>(index)].second;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key) {
    auto* object = as<MirlCFDictionary>(dictionary, kDictionaryType);
    return object != nullptr && findKey(*object, key) >= 0;
}

// Both arrays must have room for CFDictionaryGetCount entries; either may be null to skip it.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values) {
    auto* object = as<MirlCFDictionary>(dictionary, kDictionaryType);
    if (object == nullptr) {
        return;
    }
    for (size_t i = 0; i < object->entries.size(); ++i) {
        if (keys != nullptr) {
            keys[i] = object->entries[i].first;
        }
        if (values != nullptr) {
            values[i] = object->entries[i].second;
        }
    }
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
    auto* object = as<MirlCFDictionary>(dictionary, kDictionaryType);
    // A non-dictionary, or one created immutable, is left as it is.
    if (object == nullptr || !object->mutableContents) {
        return;
    }
    const long index = findKey(*object, key);
    // An existing key keeps its original key object; only the value changes.
    if (index >= 0) {
        auto& entry = object->entries[static_cast<size_t>(index)];
        // The new value is retained before the old one is released, so setting the value a key
        // already holds does not free it on the way.
        retainMember(object->retains, value);
        releaseMember(object->retains, entry.second);
        entry.second = value;
        return;
    }
    // Members are retained only after the push succeeds, so an allocation failure drops the entry
    // without leaking references.
    try {
        object->entries.push({key, value});
    } catch (...) {
        return;
    }
    retainMember(object->retains, key);
    retainMember(object->retains, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key) {
    auto* object = as<MirlCFDictionary>(dictionary, kDictionaryType);
    if (object == nullptr || !object->mutableContents) {
        return;
    }
    const long index = findKey(*object, key);
    if (index < 0) {
        return;
    }
    // The entry is copied before erasing because eraseAt shifts the later entries into its slot.
    const auto entry = object->entries[static_cast<size_t>(index)];
    object->entries.eraseAt(static_cast<size_t>(index));
    releaseMember(object->retains, entry.first);
    releaseMember(object->retains, entry.second);
}

CFTypeID CFArrayGetTypeID(void) { return kArrayType; }

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks) {
    try {
        auto* array = new MirlCFArray();
        // As with dictionaries, any non-null callbacks make the array retain its values.
        array->retains = callBacks != nullptr;
        array->mutableContents = true;
        // The capacity is only reserved; a reserve failure is caught below and yields null.
        if (capacity > 0) {
            array->values.reserve(static_cast<size_t>(capacity));
        }
        return array;
    } catch (...) {
        return nullptr;
    }
}

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callBacks) {
    if (count < 0 || (count > 0 && values == nullptr)) {
        return nullptr;
    }
    CFMutableArrayRef array = CFArrayCreateMutable(allocator, count, callBacks);
    if (array == nullptr) {
        return nullptr;
    }
    for (CFIndex i = 0; i < count; ++i) {
        CFArrayAppendValue(array, values[i]);
    }
    // CFArrayAppendValue drops a value when allocation fails, so a count short of the request
    // means failure.
    if (CFArrayGetCount(array) != count) {
        CFRelease(array);
        return nullptr;
    }
    array->mutableContents = false;
    return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    auto* object = as<MirlCFArray>(array, kArrayType);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    auto* object = as<MirlCFArray>(array, kArrayType);
    // An index outside 0..count-1 gives null rather than reading past the values.
    if (object == nullptr || index < 0 || static_cast<size_t>(index) >= object->values.size()) {
        return nullptr;
    }
    return object->values[static_cast<size_t>(index)];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    auto* object = as<MirlCFArray>(array, kArrayType);
    // Immutable arrays ignore appends.
    if (object == nullptr || !object->mutableContents) {
        return;
    }
    try {
        object->values.push_back(value);
    } catch (...) {
        return;
    }
    retainMember(object->retains, value);
}

CFTypeID CFNumberGetTypeID(void) { return kNumberType; }

// A null value pointer is refused before anything is allocated.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
    if (value == nullptr) {
        return nullptr;
    }
    MirlCFNumber* number = nullptr;
    try {
        number = new MirlCFNumber();
    } catch (...) {
        return nullptr;
    }
    switch (type) {
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            // The value pointer must point at the width the type names: 32 bits here, 64 bits for
            // the SInt64 and Long cases.
            number->integer = *static_cast<const int32_t*>(value);
            return number;
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
            number->integer = *static_cast<const int64_t*>(value);
            return number;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
            number->isFloat = true;
            number->real = *static_cast<const double*>(value);
            return number;
    }
    // Any other number type is unsupported; the allocated object is freed and null returned.
    delete number;
    return nullptr;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
    auto* object = as<MirlCFNumber>(number, kNumberType);
    if (object == nullptr || value == nullptr) {
        return false;
    }
    // Both forms are worked out up front; the float-to-integer form drops the fraction.
    const double real = object->isFloat ? object->real : static_cast<double>(object->integer);
    const int64_t integer = object->isFloat ? static_cast<int64_t>(object->real) : object->integer;
    switch (type) {
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            *static_cast<int32_t*>(value) = static_cast<int32_t>(integer);
            // A value is always written, but integer requests report success only for integers
            // that fit: 3000000000 asked for as 32 bits is written truncated and returns false.
            return !object->isFloat && integer >= INT32_MIN && integer <= INT32_MAX;
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
            *static_cast<int64_t*>(value) = integer;
            // A float read as a 64-bit integer is written with its fraction dropped but returns
            // false.
            return !object->isFloat;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
            *static_cast<double*>(value) = real;
            return true;
    }
    return false;
}

CFTypeID CFBooleanGetTypeID(void) { return kBooleanType; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    auto* object = as<MirlCFBoolean>(boolean, kBooleanType);
    // Anything that is not a boolean object reads as false.
    return object != nullptr && object->value;
}

CFStringRef MirlCFStringCreateWithoutCStringPtr(const UInt8* bytes, CFIndex length) {
    // Only UTF-8 is accepted; invalid bytes give null.
    if (length < 0 || (bytes == nullptr && length > 0) ||
        !isValidUtf8(bytes, static_cast<size_t>(length))) {
        return nullptr;
    }
    try {
        auto* string = new MirlCFString(
            std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
        // Marked so that CFStringGetCStringPtr gives null for this string.
        string->directBytes = false;
        return string;
    } catch (...) {
        return nullptr;
    }
}

CFBooleanRef MirlCFBooleanCreateDistinct(Boolean value) {
    try {
        // Mortal, unlike kCFBooleanTrue and kCFBooleanFalse, so it is counted and freed on its
        // last release, while CFEqual still matches it to the constant of the same value.
        return new MirlCFBoolean(value != 0, false);
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
