/*
 * Runs one connection's authentication: the hello handshake, then sealing and opening of every
 * later message. accept() checks the client's proof over its nonce, draws a server nonce and
 * derives the session key and the server's proof from the token and both nonces. seal() numbers
 * outgoing messages with sent_ and MACs them under this side's tag. open() accepts only the number
 * after received_ and checks the MAC under the peer's tag. Every MAC goes through hmac(), which
 * fetches the algorithm once per process, and the key is wiped whenever a channel ends or is moved
 * from.
 */
#include "HelperChannel.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "BuildConstants.hpp"
#include "Failures.hpp"

namespace mirl {

namespace {

// The size limit handed to requireString for the hello nonce and proof; genuine values are 64
// characters, so this only bounds what is read before the exact checks.
constexpr std::size_t nonceMaxBytes = 512;

// Each byte becomes two lowercase digits, high nibble first: 0x3A gives "3a", so the result is
// always twice `count` long.
std::string toHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetching the algorithm is the slow part of an OpenSSL 3 MAC, so it is done
// once per process; contexts are cheap and made per call.
EVP_MAC* hmacAlgorithm() {
    // A function-local static is initialised once even under concurrent calls; if the fetch fails
    // it stays null, and every later call throws.
    static std::unique_ptr<EVP_MAC, MacDeleter> algorithm(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!algorithm) {
        throw std::runtime_error("HMAC is unavailable");
    }
    return algorithm.get();
}

}  // namespace

HelperChannel::HelperChannel(std::string key, std::string side)
    : key_(std::move(key)), side_(std::move(side)) {
    // The caller's string gave up its buffer; a short key may still sit in
    // its inline storage.
    wipe(key);
}

HelperChannel::~HelperChannel() {
    wipe(key_);
}

HelperChannel::HelperChannel(HelperChannel&& other) noexcept
    : key_(std::move(other.key_)),
      side_(std::move(other.side_)),
      sent_(other.sent_),
      received_(other.received_) {
    // Whatever the move left in the short-string storage of `other` is cleared here.
    wipe(other.key_);
}

HelperChannel& HelperChannel::operator=(HelperChannel&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // A string move may hand this side's old buffer to `other`: wipe it first.
    wipe(key_);
    key_ = std::move(other.key_);
    wipe(other.key_);
    side_ = std::move(other.side_);
    sent_ = other.sent_;
    received_ = other.received_;
    return *this;
}

void HelperChannel::wipe(void* bytes, std::size_t count) noexcept {
    if (bytes != nullptr && count > 0) {
        OPENSSL_cleanse(bytes, count);
    }
}

void HelperChannel::wipe(std::string& secret) noexcept {
    // clear() afterwards leaves the string empty, so the zeroed bytes are never read back as a
    // key.
    wipe(secret.data(), secret.capacity());
    secret.clear();
}

std::string HelperChannel::proof(std::string_view key, std::string_view message) {
    return proof(key, {message});
}

std::string HelperChannel::proof(std::string_view key,
                                 std::initializer_list<std::string_view> parts) {
    return hmac(key, build::channelContextLabel, parts);
}

std::string HelperChannel::hmacSha256Hex(std::string_view key,
                                         std::initializer_list<std::string_view> parts) {
    return hmac(key, {}, parts);
}

std::string HelperChannel::hmac(std::string_view key, std::string_view prefix,
                                std::initializer_list<std::string_view> parts) {
    std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_new(hmacAlgorithm()));
    // A mutable array because the parameter constructor takes a non-const pointer; length 0 lets
    // OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
    static const unsigned char emptyKey = 0;
    const auto* keyBytes =
        key.empty() ? &emptyKey : reinterpret_cast<const unsigned char*>(key.data());
    if (!context || EVP_MAC_init(context.get(), keyBytes, key.size(), params) != 1) {
        throw std::runtime_error("HMAC initialisation failed");
    }
    auto update = [&](std::string_view bytes) {
        if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1) {
            throw std::runtime_error("HMAC update failed");
        }
    };
    // The prefix goes in first, then each part in order. The tag equals that of the plain
    // concatenation, so {"a","bc"} and {"ab","c"} match; callers separate their fields with ":".
    update(prefix);
    for (std::string_view part : parts) {
        update(part);
    }
    std::array<unsigned char, 32> tag{};
    std::size_t tagLength = 0;
    // SHA-256 yields 32 bytes; any other length is treated as failure.
    if (EVP_MAC_final(context.get(), tag.data(), &tagLength, tag.size()) != 1 ||
        tagLength != tag.size()) {
        throw std::runtime_error("HMAC finalisation failed");
    }
    return toHex(tag.data(), tag.size());
}

std::string HelperChannel::nonce() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return toHex(bytes.data(), bytes.size());
}

bool HelperChannel::isNonce(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

HelperChannel::Accepted HelperChannel::accept(std::string_view token,
                                              const JSONValue::Object& params) {
    std::string clientNonce = requireString(params, "nonce", nonceMaxBytes);
    std::string clientProof = requireString(params, "proof", nonceMaxBytes);
    // The nonce's format is checked before its proof, and the proof is compared in constant time.
    if (!isNonce(clientNonce)) {
        throw failure::authFailed;
    }
    if (!Framing::constantTimeEqual(proof(token, {"client:", clientNonce}), clientProof)) {
        throw failure::authFailed;
    }
    std::string serverNonce = nonce();
    // The transcript binds both nonces, so each side derives the same session key from the token
    // alone, and the "server:" proof lets the client check that the server knows the token too.
    std::string transcript = clientNonce + ":" + serverNonce;
    // Side "server" makes this channel seal under "s2c" and open under "c2s".
    HelperChannel channel(proof(token, {"session:", transcript}), "server");
    JSONValue result =
        JSONValue::Object{{"nonce", serverNonce}, {"proof", proof(token, {"server:", transcript})}};
    return Accepted{std::move(channel), std::move(result)};
}

std::string_view HelperChannel::ownTag() const { return side_ == "client" ? "c2s" : "s2c"; }
std::string_view HelperChannel::peerTag() const { return side_ == "client" ? "s2c" : "c2s"; }

std::string HelperChannel::seal(std::string_view message) {
    // The number is spent before validation; a refused message leaves a gap that the peer,
    // expecting consecutive numbers, will refuse.
    ++sent_;
    if (!isValidUTF8(message)) {
        throw failure::authInvalidPayload;
    }
    std::string sequence = std::to_string(sent_);
    std::string mac = proof(key_, {ownTag(), ":", sequence, ":", message});
    // The envelope {"body","mac","sequence"} written directly in sorted-key
    // order, so a large body is escaped once and never copied into a tree.
    std::string frame(Framing::headerBytes, '\0');
    // Headroom of one eighth for escaped characters plus room for the keys, the 64-digit MAC and
    // the sequence digits.
    frame.reserve(Framing::headerBytes + message.size() + message.size() / 8 + 128);
    frame.append("{\"body\":");
    appendValidJSONString(frame, message);
    frame.append(",\"mac\":\"").append(mac).append("\",\"sequence\":").append(sequence);
    frame.push_back('}');
    // The length counts only the envelope after the header and is written big-endian: 300 becomes
    // 00 00 01 2C.
    std::size_t n = frame.size() - Framing::headerBytes;
    if (n > Framing::maxBytes) {
        throw failure::frameTooLarge;
    }
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    return frame;
}

std::string HelperChannel::open(std::string_view body) {
    JSONValue envelope = JSONValue::parse(body);
    const JSONValue* sequence = envelope.find("sequence");
    JSONValue* text = envelope.find("body");
    const JSONValue* mac = envelope.find("mac");
    // Only the next consecutive number is accepted; the comparison is done in double, which holds
    // integers exactly up to 2^53.
    auto expected = received_ + 1;
    bool shaped = sequence != nullptr && text != nullptr && text->string() != nullptr &&
                  mac != nullptr && mac->string() != nullptr;
    if (!shaped || sequence->number() != static_cast<double>(expected)) {
        throw failure::authInvalidPacket;
    }
    // The MAC is recomputed with the peer's tag and the expected number, so a frame replayed or
    // taken from the other direction fails.
    std::string want = proof(key_, {peerTag(), ":", std::to_string(expected), ":", *text->string()});
    if (!Framing::constantTimeEqual(want, *mac->string())) {
        throw failure::authInvalidPacket;
    }
    // The counter advances only after the MAC matches; a refused frame leaves it unchanged.
    received_ = expected;
    // The body is moved out of the parsed tree rather than copied.
    return text->takeString();
}

}  // namespace mirl
