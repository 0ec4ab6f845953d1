#pragma once

// The provider's state word, key slots and counters. They belong to the
// interposition source; this header exists so that the unit-test build can
// return them to their load-time values between cases. Nothing here is
// visible outside the library.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mirl::storage::provider {

enum State : int32_t { kNotStarted = 0, kInitialising = 1, kReady = 2, kPending = 3 };

struct PasswordSlot {
    bool present;
    uint64_t length;
    unsigned char bytes[1024];
};

extern std::atomic<int32_t> state;
extern PasswordSlot passwords[2];
extern std::atomic<uint64_t> account_reads[2];
extern std::atomic<uint64_t> reads;
extern std::atomic<uint64_t> delegations;
extern std::atomic<uint64_t> preinit_reads;

}  // namespace mirl::storage::provider
