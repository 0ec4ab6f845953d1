#pragma once

// The linked-provider self-test and the constants it shares with the storage
// provider. Both libraries include this header, so the self-test service and
// marker are defined in exactly one place.

#include <cstddef>
#include <cstdint>

#ifndef MIRL_REVERSE_DNS_PREFIX
#error "MIRL_REVERSE_DNS_PREFIX must be set by the build"
#endif

namespace mirl::storage {

// The keychain service whose only account, "probe", the provider answers
// with the marker below. No real keychain item is expected under it.
inline constexpr char kSelftestService[] = MIRL_REVERSE_DNS_PREFIX ".storage-provider.selftest";
inline constexpr char kSelftestAccount[] = "probe";

// The 23 ASCII bytes the provider serves for the self-test read (no NUL).
inline constexpr char kSelftestMarkerText[] = "mirl-storage-selftest-1";
inline constexpr size_t kSelftestMarkerLength = 23;
static_assert(sizeof kSelftestMarkerText == kSelftestMarkerLength + 1);

}  // namespace mirl::storage

// Reads the self-test item through the keychain from this library, which is
// a different image from the provider, and returns 1 when the provider's
// replacement answered with the marker, 0 otherwise.
extern "C" __attribute__((visibility("default"))) int32_t MirlStorageExternalSelftest(void);
