// Built only into the unit-test library: puts the provider's state back to
// what a freshly loaded library has, so each test starts from "not started".

#include "ProviderTestingReset.hpp"

#include "ProviderState.hpp"

#include <cstring>

namespace mirl::storage::testing {

void resetProvider() {
    using namespace mirl::storage::provider;
    state.store(kNotStarted);
    std::memset(passwords, 0, sizeof passwords);
    for (auto& counter : account_reads) {
        counter.store(0);
    }
    reads.store(0);
    delegations.store(0);
    preinit_reads.store(0);
}

}  // namespace mirl::storage::testing
