#pragma once

// Shared by the helper's tests: printing and failure expectations.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "FailureOf.hpp"
#include "Geometry.hpp"
#include "Protocol.hpp"

namespace mirl {

inline void PrintTo(const HelperFailure& failure, std::ostream* out) {
    *out << failure.code << ": " << failure.message;
}

inline void PrintTo(const JSONValue& value, std::ostream* out) {
    try {
        *out << value.encode();
    } catch (const JSONError&) {
        *out << "<not encodable>";
    }
}

inline void PrintTo(const Point& point, std::ostream* out) {
    *out << "(" << point.x << ", " << point.y << ")";
}

inline void PrintTo(const Rect& rect, std::ostream* out) {
    *out << "(" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << ")";
}

}  // namespace mirl

// Expects `statement` to throw exactly the HelperFailure `expected`.
#define EXPECT_FAILURE(statement, expected) \
    EXPECT_EQ(::mirl::failureOf([&] { statement; }), std::optional<::mirl::HelperFailure>(expected))
