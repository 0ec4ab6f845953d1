#pragma once

// The exported interface of libmirl-storage-provider.so.
//
// The state and counter functions have plain (C) symbol names so that other
// images can find them by name at run time. The refusal texts, the bootstrap
// launch and the packet functions keep C++ symbol names.

#include <cstddef>
#include <cstdint>

#define MIRL_STORAGE_EXPORT __attribute__((visibility("default")))

// What MirlReadBootstrap reports about one bootstrap child.
struct MirlBootstrapResult {
    bool ok;          // the child ran to a clean end and produced a non-empty packet
    bool spawned;     // the child process was created
    bool reaped;      // the child's exit was collected; no zombie is left
    uint64_t length;  // packet bytes in the caller's buffer; 0 unless ok
};

// One decoded key entry. `bytes` points into the packet buffer it was decoded
// from and is valid only until that buffer is wiped.
struct MirlStoragePassword {
    const char* account;  // "Mirl" for slot 0, "Mirl Key" for slot 1
    const unsigned char* bytes;
    uint64_t length;  // 1 to 1024
};

// Refusal texts (constant UTF-8 strings).
MIRL_STORAGE_EXPORT const char* MirlRefusalTitle();
MIRL_STORAGE_EXPORT const char* MirlRefusalMessage();
MIRL_STORAGE_EXPORT const char* MirlRefusalQuitButton();
MIRL_STORAGE_EXPORT const char* MirlRefusalDetailsButton();
MIRL_STORAGE_EXPORT bool MirlRefusalShowsAlert(const char* setting);
MIRL_STORAGE_EXPORT void MirlRefusalDetails(const char* reason, char* buffer, size_t size);

// Bootstrap child and key packets.
MIRL_STORAGE_EXPORT MirlBootstrapResult MirlReadBootstrap(const char* program,
                                                          char* const* arguments,
                                                          char* const* environment,
                                                          unsigned char* buffer, size_t capacity,
                                                          int32_t timeLimitMs);
MIRL_STORAGE_EXPORT bool MirlStoragePendingPacket(const unsigned char* bytes, size_t count);
MIRL_STORAGE_EXPORT bool MirlStorageDecodePacket(const unsigned char* bytes, size_t count,
                                                 MirlStoragePassword* entries, size_t* entryCount);

extern "C" {
MIRL_STORAGE_EXPORT int32_t MirlStorageProviderInitialize(const MirlStoragePassword* entries,
                                                          size_t count);
MIRL_STORAGE_EXPORT int32_t MirlStorageProviderMarkPending(void);
MIRL_STORAGE_EXPORT int32_t MirlStorageProviderReady(void);
MIRL_STORAGE_EXPORT int32_t MirlStorageProviderPending(void);
MIRL_STORAGE_EXPORT uint64_t MirlStorageProviderOwnedReads(void);
MIRL_STORAGE_EXPORT uint64_t MirlStorageProviderDelegations(void);
MIRL_STORAGE_EXPORT uint64_t MirlStorageProviderPreinitReads(void);
MIRL_STORAGE_EXPORT uint64_t MirlStorageProviderAccountReads(uint64_t slot);
}

namespace mirl::storage {

inline constexpr size_t kPacketCapacity = 2063;
inline constexpr size_t kPendingPacketSize = 9;
inline constexpr size_t kMaxKeyLength = 1024;
inline constexpr int32_t kBootstrapTimeLimitMs = 10000;
inline constexpr int kRefusalExitStatus = 78;

}  // namespace mirl::storage
