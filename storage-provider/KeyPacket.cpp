// Key packets from the bootstrap child: the key packet with one or two keys,
// and the fixed pending packet. Both are hostile input until proven valid, so
// every length is checked before it is used.

#include "MirlStorageProvider.hpp"
#include "ProviderInternal.hpp"

#include <cstring>
#include <string.h>

namespace mirl::storage {

// The position of each name is its slot number: a packet entry with slot byte 0 decodes to the
// first name and slot byte 1 to the second.
const char* const accounts[2] = {"Mirl", "Mirl Key"};

// explicit_bzero is used so the clearing is not dropped as a dead store; a null buffer or zero
// size does nothing.
void wipe(void* buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        explicit_bzero(buffer, size);
    }
}

namespace {

constexpr unsigned char kKeyMagic[8] = {'M', 'I', 'R', 'L', 'M', 'K', '1', 0};
constexpr unsigned char kPendingPacket[kPendingPacketSize] = {'M', 'I', 'R', 'L', 'M',
                                                              'P', '1', 0,   0x01};
// Eight magic bytes, then the entry count at index 8.
constexpr size_t kHeaderSize = 9;
constexpr size_t kEntryHeaderSize = 3;
// Header, one entry header and one key byte: 9 + 3 + 1 = 13.
constexpr size_t kSmallestPacket = kHeaderSize + kEntryHeaderSize + 1;

}  // namespace
}  // namespace mirl::storage

using namespace mirl::storage;

bool MirlStoragePendingPacket(const unsigned char* bytes, size_t count) {
    return bytes != nullptr && count == kPendingPacketSize &&
           std::memcmp(bytes, kPendingPacket, kPendingPacketSize) == 0;
}

bool MirlStorageDecodePacket(const unsigned char* bytes, size_t count,
                             MirlStoragePassword* entries, size_t* entryCount) {
    // Cleared first so that every rejection below reports zero entries.
    if (entryCount != nullptr) {
        *entryCount = 0;
    }
    if (bytes == nullptr || entries == nullptr || entryCount == nullptr ||
        count < kSmallestPacket || count > kPacketCapacity ||
        std::memcmp(bytes, kKeyMagic, sizeof kKeyMagic) != 0) {
        return false;
    }
    const size_t declared = bytes[8];
    if (declared != 1 && declared != 2) {
        return false;
    }
    MirlStoragePassword decoded[2] = {};
    bool used[2] = {false, false};
    size_t offset = kHeaderSize;
    for (size_t i = 0; i < declared; ++i) {
        // offset never exceeds count here, because each length is checked against count - offset,
        // so this subtraction cannot wrap.
        if (count - offset < kEntryHeaderSize) {
            return false;
        }
        const size_t slot = bytes[offset];
        // Big-endian length: bytes 0x01 0x02 give 258.
        const size_t length = (static_cast<size_t>(bytes[offset + 1]) << 8) | bytes[offset + 2];
        offset += kEntryHeaderSize;
        // Each slot may appear once; a second entry for slot 0 is rejected.
        if (slot > 1 || used[slot]) {
            return false;
        }
        if (length < 1 || length > kMaxKeyLength || length > count - offset) {
            return false;
        }
        decoded[i] = MirlStoragePassword{accounts[slot], bytes + offset, length};
        used[slot] = true;
        offset += length;
    }
    // Trailing bytes after the last entry reject the whole packet.
    if (offset != count) {
        return false;
    }
    // entries is written only on success; each entry points into bytes, so bytes must outlive
    // entries.
    for (size_t i = 0; i < declared; ++i) {
        entries[i] = decoded[i];
    }
    *entryCount = declared;
    return true;
}
