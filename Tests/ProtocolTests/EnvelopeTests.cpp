/*
 * Tests the JSON envelope of the helper protocol and its parameter readers. Request decoding needs
 * version, requestId, method and params with exact types, but tolerates extra members. Response
 * encoding writes result or error, never both, with keys in alphabetical order, and decoding
 * always sets version to 1. requireString and requireNumber throw HelperFailure with code
 * invalid_params and a message naming the key.
 */
#include <gtest/gtest.h>

#include <string>

#include "Failures.hpp"
#include "Protocol.hpp"

namespace mirl {
namespace {

// Extra members are ignored, but params must be an object, and version must be the number 1, not a
// string, fraction or bool.
TEST(EnvelopeTest, RequestNeedsAllFourMembersWithTheirTypes) {
    struct {
        const char* text;
        bool decodes;
    } const kCases[] = {
        {R"({"version":1,"requestId":"a","method":"status","params":{}})", true},
        {R"({"version":1,"requestId":"a","method":"status","params":{},"extra":[1]})", true},
        {R"({"version":1,"requestId":"a","method":"status"})", false},
        {R"({"version":1,"requestId":"a","method":"status","params":[]})", false},
        {R"({"version":1,"requestId":"a","method":"status","params":null})", false},
        {R"({"version":"1","requestId":"a","method":"status","params":{}})", false},
        {R"({"version":1.5,"requestId":"a","method":"status","params":{}})", false},
        {R"({"version":true,"requestId":"a","method":"status","params":{}})", false},
        {R"({"version":1,"requestId":7,"method":"status","params":{}})", false},
        {R"({"version":1,"requestId":"a","method":null,"params":{}})", false},
        {R"([1])", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Every decodable case carries the same three values, so one set of checks covers them
        // all.
        if (c.decodes) {
            Request request = Request::fromJSON(JSONValue::parse(c.text));
            EXPECT_EQ(request.version, 1);
            EXPECT_EQ(request.requestId, "a");
            EXPECT_EQ(request.method, "status");
        } else {
            EXPECT_THROW(Request::fromJSON(JSONValue::parse(c.text)), JSONError);
        }
    }
}

// Encoded keys come out in alphabetical order: error or result, then ok, requestId, version.
TEST(EnvelopeTest, ResponseWritesOnlyThePresentMember) {
    EXPECT_EQ(Response("r1", JSONValue::Object{{"x", 1}}).toJSON().encode(),
              R"({"ok":true,"requestId":"r1","result":{"x":1},"version":1})");
    // A failure encodes its code and message under error, with ok false.
    EXPECT_EQ(Response("r1", failure::staleFrame).toJSON().encode(),
              R"({"error":{"code":"stale_frame","message":"Observe the current app window again"},)"
              R"("ok":false,"requestId":"r1","version":1})");
    // A null result is still a present result.
    EXPECT_EQ(Response("r1", JSONValue()).toJSON().encode(),
              R"({"ok":true,"requestId":"r1","result":null,"version":1})");
}

// The input version 7 decodes as 1, so the decoded version is not taken from the input.
TEST(EnvelopeTest, ResponseDecodingIgnoresVersionAndRoundTrips) {
    Response decoded = Response::fromJSON(
        JSONValue::parse(R"({"version":7,"requestId":"q","ok":true,"result":null})"));
    EXPECT_EQ(decoded.version, 1);
    EXPECT_TRUE(decoded.ok);
    ASSERT_TRUE(decoded.result.has_value());
    EXPECT_TRUE(decoded.result->isNull());
    EXPECT_FALSE(decoded.error);

    // A failure survives encoding and decoding unchanged, and no result appears beside it.
    Response failed = Response::fromJSON(Response("q", failure::busyRearm).toJSON());
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(failed.error, failure::busyRearm);

    // Refused: a missing requestId, a non-bool ok, and an error carrying a code but no message.
    EXPECT_THROW(Response::fromJSON(JSONValue::parse(R"({"ok":true})")), JSONError);
    EXPECT_THROW(Response::fromJSON(JSONValue::parse(R"({"requestId":"q","ok":1})")), JSONError);
    EXPECT_THROW(Response::fromJSON(JSONValue::parse(R"({"requestId":"q","ok":false,"error":{"code":"x"}})")),
                 JSONError);
}

// The 512 limit is in bytes: 171 euro signs make 513 bytes, so they are refused although they are
// only 171 characters. An empty string and any non-string are refused too.
TEST(ParameterReaderTest, RequireStringCountsUTF8Bytes) {
    std::string threeByte = "\xe2\x82\xac";  // one euro sign, three bytes
    std::string exactly512 = std::string(512, 'a');
    std::string tooLong513 = std::string(513, 'a');
    std::string euros513;
    for (int i = 0; i < 171; ++i) {
        euros513 += threeByte;
    }
    struct {
        JSONValue value;
        bool ok;
    } const kCases[] = {
        {JSONValue(exactly512), true},  {JSONValue("a"), true},
        {JSONValue(""), false},         {JSONValue(tooLong513), false},
        {JSONValue(euros513), false},   {JSONValue(5), false},
        {JSONValue(true), false},       {JSONValue(nullptr), false},
    };
    for (const auto& c : kCases) {
        // The trace shows the byte size for string cases and 0 otherwise.
        SCOPED_TRACE(c.value.kind() == JSONValue::Kind::string ? c.value.string()->size() : 0);
        JSONValue::Object params{{"nonce", c.value}};
        if (c.ok) {
            EXPECT_EQ(requireString(params, "nonce", 512), *c.value.string());
            continue;
        }
        try {
            requireString(params, "nonce", 512);
            ADD_FAILURE() << "accepted";
        } catch (const HelperFailure& failure) {
            // Every refused case, whatever the cause, gives the same code and message.
            EXPECT_EQ(failure, HelperFailure("invalid_params", "Missing or invalid nonce"));
        }
    }
    // A missing key fails the same way as a bad value.
    EXPECT_THROW(requireString({}, "nonce", 512), HelperFailure);
}

TEST(ParameterReaderTest, RequireNumberWantsAFiniteNumber) {
    // 1e999 lies outside the double range, so "big" is read as a number that is not finite.
    JSONValue::Object params = JSONValue::parse(R"({"n":2.5,"b":true,"s":"1","big":1e999})").object()[0];
    EXPECT_EQ(requireNumber(params, "n"), 2.5);
    // A bool, a numeric string, a non-finite number and a missing key are all refused with
    // "Missing or invalid" followed by the key.
    for (const char* key : {"b", "s", "big", "missing"}) {
        try {
            requireNumber(params, key);
            ADD_FAILURE() << key;
        } catch (const HelperFailure& failure) {
            EXPECT_EQ(failure.code, "invalid_params");
            EXPECT_EQ(failure.message, std::string("Missing or invalid ") + key);
        }
    }
}

}  // namespace
}  // namespace mirl
