#pragma once

// The authenticated channel of one connection: the hello handshake, the
// session key, and sealed envelopes that carry every later message.
//
// A channel is not thread-safe. The socket server seals only under the
// connection's writer lock and opens only on the connection's own thread.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "Protocol.hpp"

namespace mirl {

class HelperChannel {
public:
    struct Accepted;

    HelperChannel(std::string key, std::string side);
    // The session key is wiped when the channel ends. Moves hand the key on
    // without leaving a copy behind; copies, which would, do not exist.
    ~HelperChannel();
    HelperChannel(HelperChannel&& other) noexcept;
    HelperChannel& operator=(HelperChannel&& other) noexcept;
    HelperChannel(const HelperChannel&) = delete;
    HelperChannel& operator=(const HelperChannel&) = delete;

    // Overwrites key material with zeros in a way the compiler keeps. For a
    // string, its whole buffer: it may hold more than its current size.
    static void wipe(void* bytes, std::size_t count) noexcept;
    static void wipe(std::string& secret) noexcept;

    // HMAC-SHA256 keyed with the text of `key`, over the context label and
    // the message, as 64 lowercase hexadecimal characters.
    static std::string proof(std::string_view key, std::string_view message);
    // The same over the concatenation of `parts`, without copying them together.
    static std::string proof(std::string_view key, std::initializer_list<std::string_view> parts);
    // 32 bytes from the secure random source, as 64 lowercase hex characters.
    static std::string nonce();
    // Server side of hello: checks the client's proof and returns the new
    // channel with the hello result.
    static Accepted accept(std::string_view token, const JSONValue::Object& params);
    // Plain HMAC-SHA256 over the concatenated parts, without the context label.
    static std::string hmacSha256Hex(std::string_view key,
                                     std::initializer_list<std::string_view> parts);
    // Reports whether `text` is 64 hexadecimal digits in either case.
    static bool isNonce(std::string_view text);

    // A complete frame (header included) carrying the sealed envelope.
    std::string seal(std::string_view message);
    // The message text inside a received frame body.
    std::string open(std::string_view body);

    const std::string& key() const { return key_; }
    const std::string& side() const { return side_; }
    std::int64_t sent() const { return sent_; }
    std::int64_t received() const { return received_; }

private:
    static std::string hmac(std::string_view key, std::string_view prefix,
                            std::initializer_list<std::string_view> parts);
    std::string_view ownTag() const;
    std::string_view peerTag() const;

    std::string key_;
    std::string side_;
    std::int64_t sent_ = 0;
    std::int64_t received_ = 0;
};

struct HelperChannel::Accepted {
    HelperChannel channel;
    JSONValue result;
};

}  // namespace mirl
