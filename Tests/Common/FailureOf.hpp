#pragma once

// Shared by the test executables: runs `action` and returns the HelperFailure
// it threw, or nothing when it returned normally. Any other exception
// propagates and fails the test.

#include <optional>

#include "Protocol.hpp"

namespace mirl {

template <typename Action>
std::optional<HelperFailure> failureOf(Action&& action) {
    try {
        action();
    } catch (const HelperFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

}  // namespace mirl
