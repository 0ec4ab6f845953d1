// Partition descriptions as a keychain access list may hold them. The first
// byte picks the form: odd, the rest is a property list that is written out
// as the hexadecimal description the keychain keeps (reaching the property
// list reader); even, the rest is the description text itself (reaching the
// hexadecimal decoding). A successful read must list only well-formed,
// distinct hashes.

#include "PartitionReader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool wellFormed(const mirl::audit::MirlPartitionList& list) {
    if (list.count > mirl::audit::kMaxPartitions) {
        return false;
    }
    for (uint64_t i = 0; i < list.count; ++i) {
        const char* hash = list.entries[i];
        if (std::strlen(hash) != 40 || std::strspn(hash, "0123456789abcdef") != 40) {
            return false;
        }
        for (uint64_t k = 0; k < i; ++k) {
            if (std::strcmp(hash, list.entries[k]) == 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string description;
    if ((data[0] & 1) != 0) {
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 1; i < size; ++i) {
            description += digits[data[i] >> 4];
            description += digits[data[i] & 15];
        }
    } else {
        description.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    CFStringRef text =
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(description.data()),
                                static_cast<CFIndex>(description.size()), kCFStringEncodingUTF8,
                                false);
    if (text == nullptr) {
        return 0;
    }
    mirl::audit::MirlPartitionList list;
    std::memset(&list, 0, sizeof list);
    if (mirl::audit::readPartitionDescription(text, &list) && !wellFormed(list)) {
        std::abort();
    }
    CFRelease(text);
    return 0;
}
