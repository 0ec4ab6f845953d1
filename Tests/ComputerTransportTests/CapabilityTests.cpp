/*
 * Tests how the helper reads its bootstrap capability from an inherited descriptor, and which
 * methods are exempt from the gate. Each case writes bytes into a pipe and passes the read end to
 * SocketServer::inheritedToken. The capability must be exactly 64 lowercase hex characters, and an
 * overlong one is refused without waiting for end of file. A closed descriptor reports
 * failure::bootstrapMissing rather than an invalid token.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Failures.hpp"
#include "SocketServer.hpp"

namespace mirl {
namespace {

// Feeds `bytes` through a pipe and reads the capability from its read end.
std::variant<std::string, HelperFailure> readCapability(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The write end is closed right after the write, so the reader meets end of file once it has
    // consumed the bytes.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    try {
        return SocketServer::inheritedToken(fds[0]);
    } catch (const HelperFailure& failure) {
        ::close(fds[0]);
        return failure;
    }
}

TEST(CapabilityTest, AcceptsExactlySixtyFourLowercaseHexCharacters) {
    std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string upper = good;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(c));
    }
    // Each malformed input, even a single trailing newline, fails as bootstrapInvalid; only the
    // valid token comes back, unchanged.
    struct {
        const char* name;
        std::string bytes;
        std::optional<HelperFailure> expected;
    } const kCases[] = {
        {"valid", good, std::nullopt},
        {"uppercase", upper, failure::bootstrapInvalid},
        {"63 characters", good.substr(1), failure::bootstrapInvalid},
        {"65 characters", good + "a", failure::bootstrapInvalid},
        {"trailing newline", good + "\n", failure::bootstrapInvalid},
        {"empty", "", failure::bootstrapInvalid},
        {"not hex", std::string(64, 'g'), failure::bootstrapInvalid},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto result = readCapability(c.bytes);
        if (c.expected) {
            ASSERT_TRUE(std::holds_alternative<HelperFailure>(result));
            EXPECT_EQ(std::get<HelperFailure>(result), *c.expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(result));
            EXPECT_EQ(std::get<std::string>(result), c.bytes);
        }
    }
}

TEST(CapabilityTest, OverlongCapabilityIsRefusedBeforeEndOfFile) {
    // The writer keeps the pipe open: the reader must refuse on length alone.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Had the reader waited for end of file, this call would block, since the write end stays open
    // until the end of the test.
    std::string bytes(65, 'a');
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), 65);
    EXPECT_THROW(SocketServer::inheritedToken(fds[0]), HelperFailure);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(CapabilityTest, MissingDescriptorIsReportedAsMissing) {
    // Duplicating and then closing gives a descriptor number that is not open, so the read fails
    // and is reported as missing, not invalid.
    int fd = ::dup(0);
    ::close(fd);
    try {
        SocketServer::inheritedToken(fd);
        ADD_FAILURE() << "read from a closed descriptor";
    } catch (const HelperFailure& failure) {
        EXPECT_EQ(failure, failure::bootstrapMissing);
    }
}

TEST(CapabilityTest, GateExemptMethodsAreExactlyTheSix) {
    for (const char* method :
         {"stop", "session.pause", "session.end", "session.heartbeat", "status", "indicator.dismiss"}) {
        EXPECT_TRUE(SocketServer::isGateExempt(method)) << method;
    }
    // Matching is exact and case-sensitive: a different case, a trailing space or the empty name
    // is not exempt.
    for (const char* method : {"hello", "drag", "screenshot", "Status", "stop ", ""}) {
        EXPECT_FALSE(SocketServer::isGateExempt(method)) << method;
    }
}

}  // namespace
}  // namespace mirl
