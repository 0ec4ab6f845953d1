// Feeds arbitrary bytes to the key-packet decoder and the pending-packet
// test. A decoded packet must describe exactly the bytes it came from:
// re-encoding the entries gives the input back.

#include "MirlStorageProvider.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool pending = MirlStoragePendingPacket(data, size);
    MirlStoragePassword entries[2] = {};
    size_t count = 99;
    const bool decoded = MirlStorageDecodePacket(data, size, entries, &count);
    if (pending && decoded) {
        std::abort();  // the two formats never overlap
    }
    if (!decoded) {
        if (count != 0 || entries[0].account != nullptr) {
            std::abort();
        }
        return 0;
    }
    if (count < 1 || count > 2 || size < 13 || size > mirl::storage::kPacketCapacity) {
        std::abort();
    }
    std::vector<uint8_t> encoded = {'M', 'I', 'R', 'L', 'M', 'K', '1', 0,
                                    static_cast<uint8_t>(count)};
    for (size_t i = 0; i < count; ++i) {
        const MirlStoragePassword& e = entries[i];
        const bool first = std::strcmp(e.account, "Mirl") == 0;
        if (!first && std::strcmp(e.account, "Mirl Key") != 0) {
            std::abort();
        }
        if (e.length < 1 || e.length > mirl::storage::kMaxKeyLength || e.bytes < data ||
            e.bytes + e.length > data + size) {
            std::abort();
        }
        encoded.push_back(first ? 0 : 1);
        encoded.push_back(static_cast<uint8_t>(e.length >> 8));
        encoded.push_back(static_cast<uint8_t>(e.length & 0xff));
        encoded.insert(encoded.end(), e.bytes, e.bytes + e.length);
    }
    if (encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) {
        std::abort();
    }
    return 0;
}
