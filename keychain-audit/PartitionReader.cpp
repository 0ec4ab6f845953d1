/*
 * Extracts the code-directory hashes that a legacy keychain item's partition list allows.
 * MirlReadPartitions zeroes the list and hands the item to readAll, which copies the item's
 * access-control list and uses readAuthorizations to find the one entry whose only authorization
 * is the partition ID. That entry's description goes through readPartitionDescription: hex text is
 * decoded to bytes and parsed as an XML property list. readPartitionArray and appendPartition then
 * copy each well-formed "cdhash:" string into the list. Any failure on the way makes the whole
 * call fail, and the list is zeroed again.
 */
#include "PartitionReader.hpp"

#include <cstring>

namespace mirl::audit {
namespace {

// Room for the authorization tags of one entry; an entry reporting more than this is rejected, not
// truncated.
constexpr UInt32 kTagCapacity = 128;
// Two hex characters, the shortest text that decodes to one byte.
constexpr CFIndex kMinDescription = 2;
// At most 32768 characters, which decode to at most 16384 bytes; this must stay even for the byte
// buffer in readPartitionDescription.
constexpr CFIndex kMaxDescription = 32768;
constexpr CFIndex kMaxPartitionText = 128;
// A hash entry is this 7-character prefix plus 40 lowercase hex characters, 47 characters in all.
constexpr char kHashPrefix[] = "cdhash:";
constexpr size_t kHashPrefixLength = sizeof kHashPrefix - 1;
constexpr size_t kHashLength = 40;

// Releases the object it holds when the reading ends, on every path.
template <typename T>
struct Owned {
    Owned() = default;
    // Every object created or copied into value is released exactly once here, whichever return
    // path the reader takes.
    ~Owned() {
        if (value != nullptr) {
            CFRelease(value);
        }
    }
    // Copying is deleted so that no two holders can release the same object.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // Starts null and is filled through its address by the create and copy calls; it stays null
    // when a call fails.
    T value = nullptr;
};

// Decodes one hex digit of either case to 0..15, or returns -1 so the caller can reject the
// description.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hash text must be lowercase, so "cdhash:" followed by uppercase hex is rejected even though
// hexValue would decode it.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isString(CFTypeRef value) {
    return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID();
}

// Copies an ASCII string of minimum to maximum characters into buffer.
bool asciiText(CFTypeRef value, CFIndex minimum, CFIndex maximum, char* buffer,
               CFIndex bufferSize, CFIndex* length) {
    // A non-string, including null, fails before any length is read.
    if (!isString(value)) {
        return false;
    }
    const auto string = static_cast<CFStringRef>(value);
    // The length is counted in UTF-16 units, so a non-ASCII string can pass the range check; the
    // ASCII conversion below then rejects it.
    const CFIndex characters = CFStringGetLength(string);
    // The conversion fails rather than truncates when the text does not fit bufferSize, which
    // callers size at maximum plus one for the NUL.
    if (characters < minimum || characters > maximum ||
        !CFStringGetCString(string, buffer, bufferSize, kCFStringEncodingASCII)) {
        return false;
    }
    *length = characters;
    // An embedded NUL is rejected: for "ab\0c", characters is 4 but strlen gives 2.
    return std::strlen(buffer) == static_cast<size_t>(characters);
}

bool appendPartition(const char* text, CFIndex length, MirlPartitionList* list) {
    // Entries without the prefix, such as team identifiers, are skipped but still count as
    // accepted.
    if (static_cast<size_t>(length) < kHashPrefixLength ||
        std::memcmp(text, kHashPrefix, kHashPrefixLength) != 0) {
        return true;  // team identifiers and platform entries are not hashes
    }
    // A prefixed entry of any length other than 47 characters is malformed and fails the whole
    // reading.
    if (static_cast<size_t>(length) != kHashPrefixLength + kHashLength) {
        return false;
    }
    const char* hash = text + kHashPrefixLength;
    for (size_t i = 0; i < kHashLength; ++i) {
        if (!isLowerHex(hash[i])) {
            return false;
        }
    }
    // A hash that is already in the list fails the reading instead of being stored twice.
    for (uint64_t i = 0; i < list->count; ++i) {
        if (std::memcmp(list->entries[i], hash, kHashLength) == 0) {
            return false;
        }
    }
    // The list may already hold entries when the description is fed in directly, so capacity is
    // checked before each copy.
    if (list->count >= kMaxPartitions) {
        return false;
    }
    std::memcpy(list->entries[list->count], hash, kHashLength);
    // Each entry is stored NUL-terminated in its 41-byte slot.
    list->entries[list->count][kHashLength] = '\0';
    ++list->count;
    return true;
}

bool readPartitionArray(CFPropertyListRef root, MirlPartitionList* list) {
    if (root == nullptr || CFGetTypeID(root) != CFDictionaryGetTypeID()) {
        return false;
    }
    const auto dictionary = static_cast<CFDictionaryRef>(root);
    Owned<CFStringRef> key;
    key.value = CFStringCreateWithCString(nullptr, "Partitions", kCFStringEncodingASCII);
    // The dictionary must hold exactly one entry, so any extra key alongside "Partitions" is
    // rejected.
    if (key.value == nullptr || CFDictionaryGetCount(dictionary) != 1) {
        return false;
    }
    const void* value = CFDictionaryGetValue(dictionary, key.value);
    if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID()) {
        return false;
    }
    const auto array = static_cast<CFArrayRef>(value);
    const CFIndex count = CFArrayGetCount(array);
    // An empty array, or one with more than kMaxPartitions items, fails.
    if (count < 1 || count > static_cast<CFIndex>(kMaxPartitions)) {
        return false;
    }
    for (CFIndex i = 0; i < count; ++i) {
        // Holds up to 128 characters plus the NUL that asciiText requires.
        char text[kMaxPartitionText + 1];
        CFIndex length = 0;
        if (!asciiText(CFArrayGetValueAtIndex(array, i), 1, kMaxPartitionText, text, sizeof text,
                       &length) ||
            !appendPartition(text, length, list)) {
            return false;
        }
    }
    return true;
}

// True when the entry's authorizations include the partition ID. Sets only
// to whether that is its one authorization.
bool readAuthorizations(SecACLRef acl, bool* partition, bool* only) {
    // The call takes the capacity in count and gives back the number of tags it filled in.
    CSSM_ACL_AUTHORIZATION_TAG tags[kTagCapacity];
    UInt32 count = kTagCapacity;
    if (SecACLGetAuthorizations(acl, tags, &count) != errSecSuccess || count > kTagCapacity) {
        return false;
    }
    *partition = false;
    for (UInt32 i = 0; i < count; ++i) {
        if (tags[i] == CSSM_ACL_AUTHORIZATION_PARTITION_ID) {
            *partition = true;
        }
    }
    *only = count == 1;
    return true;
}

bool readPartitionEntry(SecACLRef acl, MirlPartitionList* list) {
    Owned<CFArrayRef> applications;
    Owned<CFStringRef> description;
    SecKeychainPromptSelector selector = 0;
    // The application list and prompt selector are copied only because the call hands them out;
    // they are released unused.
    if (SecACLCopyContents(acl, &applications.value, &description.value, &selector) !=
        errSecSuccess) {
        return false;
    }
    return readPartitionDescription(description.value, list);
}

bool readAll(SecKeychainItemRef item, MirlPartitionList* list) {
    Owned<SecAccessRef> access;
    Owned<CFArrayRef> entries;
    if (SecKeychainItemCopyAccess(item, &access.value) != errSecSuccess ||
        access.value == nullptr ||
        SecAccessCopyACLList(access.value, &entries.value) != errSecSuccess ||
        entries.value == nullptr || CFGetTypeID(entries.value) != CFArrayGetTypeID()) {
        return false;
    }
    const CFArrayRef array = entries.value;
    const CFIndex count = CFArrayGetCount(array);
    // The number of entries is capped with the same limit as the partition count.
    if (count < 1 || count > static_cast<CFIndex>(kMaxPartitions)) {
        return false;
    }
    bool found = false;
    for (CFIndex i = 0; i < count; ++i) {
        const void* value = CFArrayGetValueAtIndex(array, i);
        if (value == nullptr || CFGetTypeID(value) != SecACLGetTypeID()) {
            return false;
        }
        const auto acl = static_cast<SecACLRef>(const_cast<void*>(value));
        bool partition = false;
        bool only = false;
        if (!readAuthorizations(acl, &partition, &only)) {
            return false;
        }
        // Entries that do not grant the partition ID play no part and are skipped.
        if (!partition) {
            continue;
        }
        // A second partition entry, or one that also grants other authorizations, fails the whole
        // item.
        if (!only || found || !readPartitionEntry(acl, list)) {
            return false;
        }
        found = true;
    }
    // An item with no partition entry at all yields false.
    return found;
}

}  // namespace

bool readPartitionDescription(CFStringRef description, MirlPartitionList* list) {
    // The byte buffer holds kMaxDescription / 2 bytes, which covers every accepted length only
    // when the maximum is even.
    static_assert(kMaxDescription % 2 == 0);
    char text[kMaxDescription + 1];
    CFIndex length = 0;
    // An odd length cannot be a sequence of byte pairs: "414" fails here.
    if (!asciiText(description, kMinDescription, kMaxDescription, text, sizeof text, &length) ||
        length % 2 != 0) {
        return false;
    }
    UInt8 bytes[kMaxDescription / 2];
    const CFIndex size = length / 2;
    for (CFIndex i = 0; i < size; ++i) {
        // Each pair of characters becomes one byte, high digit first: "4142" gives the bytes 0x41
        // and 0x42.
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<UInt8>(high * 16 + low);
    }
    Owned<CFDataRef> data;
    data.value = CFDataCreate(nullptr, bytes, size);
    if (data.value == nullptr) {
        return false;
    }
    // Set to binary before parsing and replaced with the detected format, so the check below
    // rejects any description that is not an XML property list.
    CFPropertyListFormat format = kCFPropertyListBinaryFormat_v1_0;
    Owned<CFPropertyListRef> root;
    root.value = CFPropertyListCreateWithData(nullptr, data.value, kCFPropertyListImmutable,
                                              &format, nullptr);
    return root.value != nullptr && format == kCFPropertyListXMLFormat_v1_0 &&
           readPartitionArray(root.value, list);
}

bool MirlReadPartitions(SecKeychainItemRef item, MirlPartitionList* list) {
    if (list == nullptr) {
        return false;
    }
    // Zeroing first makes appendPartition start at count 0 with empty slots.
    std::memset(list, 0, sizeof *list);
    if (item != nullptr && readAll(item, list)) {
        return true;
    }
    // Hashes appended before a failure are wiped, so a false result never leaves a partial list.
    std::memset(list, 0, sizeof *list);
    return false;
}

}  // namespace mirl::audit
