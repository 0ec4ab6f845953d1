// Property-list reading for the CoreFoundation stand-in, over libplist.
// libplist parses the XML or binary text into its own tree, which is then
// rebuilt as immutable CoreFoundation objects. Types the stand-in has no
// object for (dates, UIDs) make the whole read fail, as does nesting deeper
// than any property list this system reads.

#include "CFObjects.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Nesting limit checked in convert. The root is depth 0, so a value at depth 32 still converts,
// while one at depth 33 makes the whole read fail.
constexpr int kMaxDepth = 32;
// Largest element or entry count accepted for one array or dictionary: 1u << 20, which is
// 1,048,576. A larger collection fails before any child is converted.
constexpr uint32_t kMaxCollectionSize = 1u << 20;

// Drops the reference held for each converted object. Null slots are skipped, so the dictionary
// path can pass a failed key or value in the same list.
void releaseAll(const std::vector<const void*>& objects) {
    for (const void* object : objects) {
        if (object != nullptr) {
            CFRelease(object);
        }
    }
}

// Takes exactly length bytes as UTF-8 rather than scanning for a terminator. Null text yields
// null, which callers treat as a failed conversion.
CFStringRef stringFrom(const char* text, uint64_t length) {
    if (text == nullptr) {
        return nullptr;
    }
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text),
                                   static_cast<CFIndex>(length), kCFStringEncodingUTF8, false);
}

// Declared ahead because arrays and dictionaries call it for each child, passing depth + 1.
CFTypeRef convert(plist_t node, int depth);

// Converts the elements in order. The first element that fails releases those already made and
// fails the whole array, so a partial array is never returned.
CFTypeRef convertArray(plist_t node, int depth) {
    const uint32_t count = plist_array_get_size(node);
    if (count > kMaxCollectionSize) {
        return nullptr;
    }
    std::vector<const void*> values;
    for (uint32_t i = 0; i < count; ++i) {
        CFTypeRef value = convert(plist_array_get_item(node, i), depth + 1);
        if (value == nullptr) {
            releaseAll(values);
            return nullptr;
        }
        values.push_back(value);
    }
    // With the CFType callbacks the array takes its own reference to each value. The conversion
    // references are therefore released right after, whether or not the array was made.
    CFArrayRef array = CFArrayCreate(nullptr, values.data(), static_cast<CFIndex>(values.size()),
                                     &kCFTypeArrayCallBacks);
    releaseAll(values);
    return array;
}

// Walks libplist's iterator, pairing each key, copied into a CF string, with its converted value.
// Any failure stops the walk and yields null after everything made so far is released.
CFTypeRef convertDictionary(plist_t node, int depth) {
    if (plist_dict_get_size(node) > kMaxCollectionSize) {
        return nullptr;
    }
    std::vector<const void*> keys;
    std::vector<const void*> values;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    // A null iterator leaves complete false, so no dictionary is built and null is returned.
    bool complete = iterator != nullptr;
    while (complete) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        // A null key marks the end of the iteration.
        if (key == nullptr) {
            break;
        }
        CFStringRef keyObject = stringFrom(key, std::strlen(key));
        // The key comes back from libplist as a malloc copy, freed once the CF string has been
        // made from it.
        std::free(key);
        CFTypeRef value = item == nullptr ? nullptr : convert(item, depth + 1);
        if (keyObject == nullptr || value == nullptr) {
            // Either half may be null here; releaseAll skips it.
            releaseAll({keyObject, value});
            complete = false;
            break;
        }
        keys.push_back(keyObject);
        values.push_back(value);
    }
    std::free(iterator);
    CFDictionaryRef dictionary = nullptr;
    if (complete) {
        dictionary = CFDictionaryCreate(nullptr, keys.data(), values.data(),
                                        static_cast<CFIndex>(keys.size()),
                                        &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
    }
    // As with arrays, the dictionary holds its own references, so the local ones are dropped
    // whether or not it was made.
    releaseAll(keys);
    releaseAll(values);
    return dictionary;
}

// Maps one libplist node to a new CF object owned by the caller. It returns null for a null node,
// for depth beyond kMaxDepth, or for a type that falls to the default branch, and that null
// propagates up to fail the read.
CFTypeRef convert(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxDepth) {
        return nullptr;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_DICT:
            return convertDictionary(node, depth);
        case PLIST_ARRAY:
            return convertArray(node, depth);
        case PLIST_STRING:
        // Keys and strings both become CF strings, using the length libplist reports.
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return stringFrom(text, length);
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            // Returns the shared boolean constants instead of creating an object.
            return value != 0 ? kCFBooleanTrue : kCFBooleanFalse;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // The unsigned value is reinterpreted as signed 64-bit. For example, 2^63 comes out as
            // INT64_MIN.
            const auto signedValue = static_cast<int64_t>(value);
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &signedValue);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes),
                                static_cast<CFIndex>(length));
        }
        default:
            return nullptr;
    }
}

}  // namespace

// Rejects anything but a non-empty immutable request and lets libplist pick the parser. It
// converts the tree, frees it, and reports the detected format only on success. The allocator
// argument is not used.
extern "C" CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data,
                                                          CFOptionFlags options,
                                                          CFPropertyListFormat* format,
                                                          CFErrorRef* error) {
    // The error out-parameter is cleared on entry and never set, so failure shows only as a null
    // return.
    if (error != nullptr) {
        *error = nullptr;
    }
    const UInt8* bytes = CFDataGetBytePtr(data);
    const CFIndex length = CFDataGetLength(data);
    // Only immutable results are made here; no caller asks for mutable ones.
    if (bytes == nullptr || length <= 0 || length > INT32_MAX ||
        options != kCFPropertyListImmutable) {
        return nullptr;
    }
    // The length fits libplist's 32-bit size because values above INT32_MAX were refused above.
    const auto* text = reinterpret_cast<const char*>(bytes);
    const auto size = static_cast<uint32_t>(length);
    // plist_is_binary chooses the parser; anything it does not recognise goes to the XML parser.
    const bool binary = plist_is_binary(text, size) != 0;
    plist_t root = nullptr;
    if (binary) {
        plist_from_bin(text, size, &root);
    } else {
        plist_from_xml(text, size, &root);
    }
    // Either parser leaves root null when it fails, which ends the read.
    if (root == nullptr) {
        return nullptr;
    }
    CFTypeRef result = nullptr;
    // A throw during conversion, such as from vector growth, becomes a null result instead of
    // leaving this C entry point.
    try {
        result = convert(root, 0);
    } catch (...) {
        result = nullptr;
    }
    // The libplist tree is freed on every path once conversion is over.
    plist_free(root);
    if (result != nullptr && format != nullptr) {
        *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    }
    return result;
}
