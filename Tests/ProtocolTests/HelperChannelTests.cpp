/*
 * Checks the helper channel's authentication and message sealing. Known-answer vectors cover
 * HMAC-SHA256, and further cases cover the token proof and nonces. In the handshake,
 * host::ClientHandshake sends a hello, HelperChannel::accept checks it and answers, and the
 * client's complete() checks that answer; both sides end with the same key. seal wraps a body in a
 * JSON envelope with a per-direction sequence number and a MAC and returns it framed, while open
 * takes the payload without its header.
 */
#include <gtest/gtest.h>

#include <string>

#include "BuildConstants.hpp"
#include "FailureOf.hpp"
#include "Failures.hpp"
#include "HelperChannel.hpp"
#include "HostClient.hpp"

namespace mirl {
namespace {

// Token shared by both sides of every handshake here: 64 lowercase hex characters.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each pair of hex digits becomes one byte, so "0a0b" gives 0x0a then 0x0b; std::stoi throws on a
// pair with no leading hex digit.
std::string hexBytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Two of these keys are 131 bytes, longer than SHA-256's 64-byte block, which exercises the path
// where the key is hashed first.
TEST(HelperChannelTest, HmacMatchesRfc4231Vectors) {
    struct {
        std::string key;
        std::string data;
        const char* mac;
    } const kCases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hexBytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // hmacSha256Hex takes its data as a list of pieces and authenticates their concatenation.
    for (const auto& c : kCases) {
        EXPECT_EQ(HelperChannel::hmacSha256Hex(c.key, {c.data}), c.mac);
        // Split input gives the same tag as one piece.
        EXPECT_EQ(HelperChannel::hmacSha256Hex(c.key, {c.data.substr(0, 3), c.data.substr(3)}),
                  c.mac);
    }
}

TEST(HelperChannelTest, ProofIsHmacOfLabelAndMessageKeyedWithKeyText) {
    // The proof is the token-keyed HMAC of the 16-byte context label followed by the message, and
    // the message may be passed in pieces.
    EXPECT_EQ(build::channelContextLabel.size(), 16u);
    std::string expected =
        HelperChannel::hmacSha256Hex(kToken, {std::string(build::channelContextLabel) + "client:x"});
    EXPECT_EQ(HelperChannel::proof(kToken, "client:x"), expected);
    EXPECT_EQ(HelperChannel::proof(kToken, {"client:", "x"}), expected);
    // A fresh nonce passes isNonce, is lowercase hex, and differs from the next one drawn.
    std::string nonce = HelperChannel::nonce();
    EXPECT_TRUE(HelperChannel::isNonce(nonce));
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(nonce, HelperChannel::nonce());
}

// Server and client ends of one completed handshake.
struct Pair {
    HelperChannel server;
    HelperChannel client;
};

// The order is fixed: the client's hello params go to accept, and accept's result goes back as a
// success Response so that complete() can verify the server and build the client channel.
Pair handshake() {
    host::ClientHandshake client(kToken);
    Request hello = client.helloRequest("h1");
    auto accepted = HelperChannel::accept(kToken, hello.params);
    HelperChannel clientChannel = client.complete(Response("h1", accepted.result));
    return {std::move(accepted.channel), std::move(clientChannel)};
}

// The key is the same on both sides, is shaped like a nonce, and changes between two handshakes
// with the same token, so it depends on more than the token.
TEST(HelperChannelTest, HandshakeDerivesTheSameFreshKeyOnBothSides) {
    Pair first = handshake();
    EXPECT_EQ(first.server.key(), first.client.key());
    EXPECT_EQ(first.server.side(), "server");
    EXPECT_EQ(first.client.side(), "client");
    EXPECT_TRUE(HelperChannel::isNonce(first.server.key()));
    Pair second = handshake();
    EXPECT_NE(first.server.key(), second.server.key());
}

TEST(HelperChannelTest, AcceptRejectsBadNoncesAndProofs) {
    std::string nonce = HelperChannel::nonce();
    std::string proof = HelperChannel::proof(kToken, "client:" + nonce);
    std::string upperNonce = nonce;
    for (char& c : upperNonce) {
        c = static_cast<char>(std::toupper(c));
    }
    std::string upperProof = proof;
    for (char& c : upperProof) {
        c = static_cast<char>(std::toupper(c));
    }
    // The proof is recomputed for this nonce, so only the non-hex letter in the nonce is at fault.
    std::string with_g = nonce;
    with_g[10] = 'g';
    struct {
        const char* name;
        JSONValue::Object params;
        std::optional<HelperFailure> expected;
    } const kCases[] = {
        {"valid", {{"nonce", nonce}, {"proof", proof}}, std::nullopt},
        {"uppercase nonce",
         {{"nonce", upperNonce}, {"proof", HelperChannel::proof(kToken, "client:" + upperNonce)}},
         std::nullopt},
        {"63 characters",
         {{"nonce", nonce.substr(1)}, {"proof", HelperChannel::proof(kToken, "client:" + nonce.substr(1))}},
         failure::authFailed},
        {"contains g",
         {{"nonce", with_g}, {"proof", HelperChannel::proof(kToken, "client:" + with_g)}},
         failure::authFailed},
        {"uppercase proof", {{"nonce", nonce}, {"proof", upperProof}}, failure::authFailed},
        {"wrong token",
         {{"nonce", nonce}, {"proof", HelperChannel::proof(kToken + "0", "client:" + nonce)}},
         failure::authFailed},
        {"missing nonce", {{"proof", proof}}, failure::invalidParam("nonce")},
        {"empty proof", {{"nonce", nonce}, {"proof", ""}}, failure::invalidParam("proof")},
        {"numeric nonce", {{"nonce", 5}, {"proof", proof}}, failure::invalidParam("nonce")},
        {"513-byte proof", {{"nonce", nonce}, {"proof", std::string(513, 'a')}},
         failure::invalidParam("proof")},
    };
    // accept takes an uppercase nonce but wants the proof in exactly its lowercase form. A short
    // or non-hex nonce, or a proof under another token, gives authFailed. A missing, empty,
    // non-string or 513-byte field gives invalidParam naming that field. On success the reply
    // carries a nonce of its own.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (!c.expected) {
            auto accepted = HelperChannel::accept(kToken, c.params);
            EXPECT_TRUE(HelperChannel::isNonce(*accepted.result.find("nonce")->string()));
            continue;
        }
        EXPECT_EQ(failureOf([&] { HelperChannel::accept(kToken, c.params); }), *c.expected);
    }
}

TEST(HelperChannelTest, ClientRefusesAServerThatCannotProveTheToken) {
    host::ClientHandshake client(kToken);
    auto accepted = HelperChannel::accept(kToken, client.helloRequest("h").params);
    JSONValue::Object forged = *accepted.result.object();
    // The forged reply keeps the server's nonce but swaps in a proof made under another token;
    // complete() refuses it, and it also answers an error Response with authFailed.
    forged["proof"] = HelperChannel::proof("other", "server:x");
    EXPECT_EQ(failureOf([&] { client.complete(Response("h", forged)); }), failure::authFailed);
    EXPECT_EQ(failureOf([&] { client.complete(Response("h", failure::authFailed)); }),
              failure::authFailed);
}

TEST(HelperChannelTest, SealedMessagesFlowBothWaysInOrder) {
    Pair pair = handshake();
    for (int i = 1; i <= 3; ++i) {
        std::string request = R"({"n":)" + std::to_string(i) + "}";
        // seal returns a whole frame whose header matches the rest, while open is given only the
        // payload after the four header bytes.
        std::string frame = pair.client.seal(request);
        EXPECT_EQ(Framing::length(frame.substr(0, 4)), frame.size() - 4);
        EXPECT_EQ(pair.server.open(frame.substr(4)), request);
        // Non-ASCII text, quotes and a newline must survive JSON escaping inside the envelope.
        std::string reply = "réponse \"" + std::to_string(i) + "\"\n";
        EXPECT_EQ(pair.client.open(pair.server.seal(reply).substr(4)), reply);
    }
    // The counters are kept per side: three client seals and three server opens.
    EXPECT_EQ(pair.client.sent(), 3);
    EXPECT_EQ(pair.server.received(), 3);
    // The envelope is plain sorted-key JSON whose MAC covers tag, sequence and body.
    std::string payload = pair.client.seal("x").substr(4);
    JSONValue envelope = JSONValue::parse(payload);
    // Three messages were sealed already, so this one is the fourth; its MAC is the proof under
    // the channel key over the direction tag c2s, the sequence 4 and the body, joined by colons.
    std::string mac = HelperChannel::proof(pair.client.key(), "c2s:4:x");
    EXPECT_EQ(payload, R"({"body":"x","mac":")" + mac + R"(","sequence":4})");
}

TEST(HelperChannelTest, OpenRejectsTamperedReplayedAndMisdirectedFrames) {
    Pair pair = handshake();
    std::string first = pair.client.seal(R"({"a":1})").substr(4);
    std::string second = pair.client.seal(R"({"a":2})").substr(4);
    std::string changedBody = first;
    // Inside the envelope the body is a JSON string with escaped quotes, so the seven characters
    // \"a\":1 become \"a\":7 and the MAC no longer matches.
    changedBody.replace(changedBody.find("\\\"a\\\":1"), 7, "\\\"a\\\":7");
    // Both ends hold the same key, so a MAC taken with the server's copy is valid for a client
    // frame with sequence 1 and body {}; each case below spoils that frame in one way.
    std::string mac = HelperChannel::proof(pair.server.key(), "c2s:1:{}");
    struct {
        const char* name;
        std::string body;
    } const kCases[] = {
        {"sequence 2 first", second},
        {"one character of body changed", changedBody},
        {"sealed by the server itself", pair.server.seal(R"({"a":1})").substr(4)},
        {"sequence as text", R"({"body":"{}","mac":")" + mac + R"(","sequence":"1"})"},
        {"sequence fractional", R"({"body":"{}","mac":")" + mac + R"(","sequence":1.5})"},
        {"missing mac", R"({"body":"{}","sequence":1})"},
        {"body not a string", R"({"body":{},"mac":")" + mac + R"(","sequence":1})"},
        {"not an object", R"([1])"},
        {"uppercase mac", R"({"body":"{}","mac":")" +
                              [&] {
                                  std::string upper = mac;
                                  for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                  return upper;
                              }() +
                              R"(","sequence":1})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { pair.server.open(c.body); }), failure::authInvalidPacket);
        // received() stays 0, so a refused frame does not advance the expected sequence, and
        // sequence 1 is still accepted after all of them.
        EXPECT_EQ(pair.server.received(), 0);
    }
    EXPECT_EQ(pair.server.open(R"({"body":"{}","mac":")" + mac + R"(","sequence":1})"), "{}");
    // A replay of an opened frame is refused.
    EXPECT_EQ(failureOf([&] { pair.server.open(R"({"body":"{}","mac":")" + mac + R"(","sequence":1})"); }),
              failure::authInvalidPacket);
    // Text that is not JSON fails as a JSONError, not as authInvalidPacket.
    EXPECT_THROW(pair.server.open("not json"), JSONError);
}

TEST(HelperChannelTest, SealRefusesInvalidTextAndEnvelopesPastTheLimit) {
    // Every seal call below takes the next sequence number, even when refused, which is why the
    // third call is sealed with 3.
    Pair pair = handshake();
    // \xff\xfe is not valid UTF-8, so it cannot become a JSON string and is refused as
    // authInvalidPayload.
    EXPECT_EQ(failureOf([&] { pair.server.seal("\xff\xfe"); }), failure::authInvalidPayload);
    // Quotes double when escaped, so a body well under 8 MiB can still overflow.
    std::string quoted = "\"" + std::string(Framing::maxBytes / 2, '"') + "\"";
    EXPECT_LT(quoted.size(), Framing::maxBytes);
    EXPECT_EQ(failureOf([&] { pair.server.seal(quoted); }), failure::frameTooLarge);
    // A later message still seals, with the next sequence number.
    EXPECT_EQ(JSONValue::parse(pair.server.seal("{}").substr(4)).find("sequence")->number(), 3.0);
}

}  // namespace
}  // namespace mirl
