/*
 * Checks the length-prefixed framing layer. Framing::length reads a four-byte big-endian header
 * and refuses bad sizes. Framing::encode turns a Response or JSONValue into that header plus
 * compact sorted-key JSON. Framing::decodeRequest validates an incoming body in a fixed order, and
 * constantTimeEqual compares two strings. Each refusal is checked through failureOf, which runs a
 * lambda and yields the HelperFailure it raised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "FailureOf.hpp"
#include "Failures.hpp"
#include "Protocol.hpp"

namespace mirl {
namespace {

// Builds a byte string from numeric values, so headers holding zero bytes or bytes above 0x7f can
// be written inline where a string literal would stop at the first zero.
std::string bytes(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

TEST(FramingTest, LengthValidatesHeader) {
    // 0x00800000 is 8,388,608 and is accepted, while 0x00800001 below is refused. 0x00000102 reads
    // as 1*256+2 = 258, so the first byte is the most significant.
    EXPECT_EQ(Framing::length(bytes({0x00, 0x80, 0x00, 0x00})), 8'388'608u);
    EXPECT_EQ(Framing::length(bytes({0x00, 0x00, 0x01, 0x02})), 258u);
    struct {
        std::string header;
        HelperFailure expected;
    } const kCases[] = {
        {bytes({0, 0, 0, 0}), failure::frameLength},
        {bytes({0x00, 0x80, 0x00, 0x01}), failure::frameLength},
        {bytes({0xff, 0xff, 0xff, 0xff}), failure::frameLength},
        {bytes({0, 0, 1}), failure::frameHeader},
        {bytes({0, 0, 0, 1, 0}), failure::frameHeader},
        {"", failure::frameHeader},
    };
    // A zero length or one past the limit gives frameLength; a header of any size other than four
    // bytes, the empty one included, gives frameHeader.
    for (const auto& c : kCases) {
        EXPECT_EQ(failureOf([&] { Framing::length(c.header); }), c.expected);
    }
}

TEST(FramingTest, EncodedResponseHasBigEndianLengthAndSortedKeys) {
    std::string frame = Framing::encode(Response("id", JSONValue::Object{}));
    std::string payload = frame.substr(4);
    EXPECT_EQ(Framing::length(frame.substr(0, 4)), payload.size());
    // Keys come out in byte order with no spaces, and a successful Response adds ok:true and
    // version 1 beside its requestId and result.
    EXPECT_EQ(payload, R"({"ok":true,"requestId":"id","result":{},"version":1})");
    std::string failed = Framing::encode(Response("id", failure::busyActiveSession)).substr(4);
    // A failed Response carries error in place of result; the comparisons check that all four keys
    // still appear in sorted order.
    EXPECT_LT(failed.find("\"error\""), failed.find("\"ok\""));
    EXPECT_LT(failed.find("\"ok\""), failed.find("\"requestId\""));
    EXPECT_LT(failed.find("\"requestId\""), failed.find("\"version\""));
}

TEST(FramingTest, EncodeRefusesPayloadsOverTheLimitAndNonFiniteValues) {
    // 8 MiB of string plus its quotes is two bytes past the limit.
    std::string big(Framing::maxBytes - 2, 'x');
    // maxBytes - 2 characters plus two quotes is exactly maxBytes of payload, which is still
    // accepted; the frame then adds four header bytes, and one more character gives frameTooLarge.
    EXPECT_EQ(Framing::encode(JSONValue(big)).size(), Framing::maxBytes + 4);
    big.push_back('x');
    EXPECT_EQ(failureOf([&] { Framing::encode(JSONValue(big)); }), failure::frameTooLarge);
    EXPECT_THROW(Framing::encode(JSONValue(std::nan(""))), JSONError);
    // An empty payload is refused as frameTooLarge too, matching length()'s refusal of a zero
    // header.
    EXPECT_EQ(failureOf([&] { Framing::encodePayload(""); }), failure::frameTooLarge);
}

TEST(FramingTest, DecodeRequestChecksInOrder) {
    auto request = [](std::string version, std::string id, std::string method) {
        // The version is spliced in raw so it stays a JSON number; requestId and method are
        // spliced in as strings.
        return R"({"version":)" + version + R"(,"requestId":")" + id + R"(","method":")" + method +
               R"(","params":{}})";
    };
    std::string id128(128, 'r');
    std::string id129(129, 'r');
    std::string method64(64, 'm');
    std::string method65(65, 'm');
    std::string oversized(Framing::maxBytes + 1, ' ');
    struct {
        std::string body;
        HelperFailure expected;
    } const kCases[] = {
        {oversized, failure::frameTooLarge},
        {"not json", failure::invalidRequest},
        {R"({"version":1,"requestId":"a","params":{}})", failure::invalidRequest},
        {R"({"version":1,"requestId":"a","method":"status","params":[]})", failure::invalidRequest},
        {request("2", "a", "status"), failure::protocolVersionMismatch},
        // Version is checked before identity.
        {request("2", "", "status"), failure::protocolVersionMismatch},
        {request("1", "", "status"), failure::invalidRequestIdentity},
        {request("1", id129, "status"), failure::invalidRequestIdentity},
        {request("1", "a", method65), failure::invalidRequestIdentity},
    };
    // The cases follow the checks in order: size, then parsing, then shape (method present, params
    // an object), then version, then identity.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        EXPECT_EQ(failureOf([&] { Framing::decodeRequest(c.body); }), c.expected);
    }
    // These pass at the boundaries: a 128-character requestId and a 64-character method are one
    // under the refused lengths, and an empty method is accepted where an empty requestId is not.
    for (const auto& ok : {request("1", "a", "status"), request("1", id128, method64),
                           request("1", "a", "")}) {
        EXPECT_NO_THROW(Framing::decodeRequest(ok)) << ok.substr(0, 60);
    }
}

TEST(FramingTest, ConstantTimeEqual) {
    struct {
        const char* a;
        const char* b;
        bool equal;
    } const kCases[] = {
        {"abc", "abd", false}, {"abc", "abc", true}, {"abc", "abcd", false},
        {"", "", true},        {"Abc", "abc", false},
    };
    // Only the result is checked: strings of different lengths are unequal, case matters, and two
    // empty strings are equal.
    for (const auto& c : kCases) {
        EXPECT_EQ(Framing::constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace mirl
