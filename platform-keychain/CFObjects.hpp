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
    // The legacy keychain's objects, made and destroyed in SecKeychain.cpp.
    kKeychainItemType = 100,
    kKeychainSearchType = 101,
    kAccessType = 102,
    kACLType = 103,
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

// Frees one of the legacy keychain's objects (the types from 100 on).
void destroyKeychainObject(Object* object);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool isValidUtf8(const UInt8* bytes, size_t length);

}  // namespace mirl::cf

struct MirlCFString : mirl::cf::Object {
    explicit MirlCFString(std::string text, bool forever = false)
        : Object(mirl::cf::kStringType, forever), utf8(std::move(text)) {}
    std::string utf8;
    // False for strings made to have no direct C-string pointer, as many of
    // the platform's strings have none.
    bool directBytes = true;
};

// The bytes follow the header in the same allocation, so that a data object
// costs one allocation.
struct MirlCFData : mirl::cf::Object {
    explicit MirlCFData(size_t size) : Object(mirl::cf::kDataType), length(size) {}
    size_t length;
    UInt8* bytes() { return reinterpret_cast<UInt8*>(this + 1); }
    const UInt8* bytes() const { return reinterpret_cast<const UInt8*>(this + 1); }
};

namespace mirl::cf {

// Dictionary entries: the first few live inside the dictionary object, so a
// small dictionary (every keychain query and answer) costs one allocation.
class Entries {
public:
    using Entry = std::pair<const void*, const void*>;
    size_t size() const { return spilled_ ? heap_.size() : count_; }
    Entry& operator[](size_t i) { return spilled_ ? heap_[i] : inline_[i]; }
    const Entry& operator[](size_t i) const { return spilled_ ? heap_[i] : inline_[i]; }
    void push(const Entry& entry) {
        if (!spilled_ && count_ < kInline) {
            inline_[count_++] = entry;
            return;
        }
        if (!spilled_) {
            heap_.assign(inline_, inline_ + count_);
            spilled_ = true;
        }
        heap_.push_back(entry);
    }
    void eraseAt(size_t i) {
        if (spilled_) {
            heap_.erase(heap_.begin() + static_cast<long>(i));
            return;
        }
        for (size_t k = i + 1; k < count_; ++k) {
            inline_[k - 1] = inline_[k];
        }
        --count_;
    }

private:
    static constexpr size_t kInline = 8;
    Entry inline_[kInline] = {};
    size_t count_ = 0;
    bool spilled_ = false;
    std::vector<Entry> heap_;
};

}  // namespace mirl::cf

struct MirlCFDictionary : mirl::cf::Object {
    MirlCFDictionary() : Object(mirl::cf::kDictionaryType) {}
    bool retains = true;
    bool mutableContents = false;
    mirl::cf::Entries entries;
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
