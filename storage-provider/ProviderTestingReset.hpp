#pragma once

namespace mirl::storage::testing {

// Returns the provider's state, key slots and counters to their load-time
// values. Unit tests only; the shipped library has no such function.
void resetProvider();

}  // namespace mirl::storage::testing
