#pragma once

// The object model behind the CoreFoundation stand-in. Every object starts
// with the same header: a tag that lets CFGetTypeID reject foreign pointers,
// the type identifier and an atomic reference count. Constant objects
// (booleans, the Security framework's keys) are immortal: retain and release
// leave them alone.

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace mirl::cf {

enum TypeId : CFTypeID {
    kStringType = 7,
    kDataType = 20,
    kDictionaryType = 18,
    kArrayType = 19,
    kNumberType = 22,
    kBooleanType = 21,
};

inline constexpr uint32_t kObjectTag = 0x4d43464fu;  // "MCFO"

struct Object {
    explicit Object(CFTypeID t, bool forever = false) : type(t), immortal(forever) {}
    uint32_t tag = kObjectTag;
    CFTypeID type;
    bool immortal;
    std::atomic<long> references{1};
};

// Borrowed view of an object header, or null for a foreign or null pointer.
const Object* header(CFTypeRef object);

// The UTF-8 bytes of a string object, or null when object is not a string.
const std::string* stringBytes(CFTypeRef object);

// A string object that lives for the whole process, for exported constants.
CFStringRef immortalString(const char* text);

}  // namespace mirl::cf

struct MirlCFString : mirl::cf::Object {
    explicit MirlCFString(std::string text, bool forever = false)
        : Object(mirl::cf::kStringType, forever), utf8(std::move(text)) {}
    std::string utf8;
};

struct MirlCFData : mirl::cf::Object {
    MirlCFData() : Object(mirl::cf::kDataType) {}
    std::vector<UInt8> bytes;
};

struct MirlCFDictionary : mirl::cf::Object {
    MirlCFDictionary() : Object(mirl::cf::kDictionaryType) {}
    bool retains = true;
    bool mutableContents = false;
    std::vector<std::pair<const void*, const void*>> entries;
};

struct MirlCFArray : mirl::cf::Object {
    MirlCFArray() : Object(mirl::cf::kArrayType) {}
    bool retains = true;
    bool mutableContents = false;
    std::vector<const void*> values;
};

struct MirlCFNumber : mirl::cf::Object {
    MirlCFNumber() : Object(mirl::cf::kNumberType) {}
    bool isFloat = false;
    int64_t integer = 0;
    double real = 0;
};

struct MirlCFBoolean : mirl::cf::Object {
    MirlCFBoolean(bool v, bool forever) : Object(mirl::cf::kBooleanType, forever), value(v) {}
    bool value;
};
