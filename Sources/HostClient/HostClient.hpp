#pragma once

// The host app's side of the helper protocol, in C++: the reference client
// that tests and tools use to speak to a helper exactly as the host does.

#include <optional>
#include <string>

#include "HelperChannel.hpp"
#include "Protocol.hpp"

namespace mirl::host {

// Client half of the hello handshake. Holds the capability and the client
// nonce between the request and the helper's answer.
class ClientHandshake {
public:
    explicit ClientHandshake(std::string token, std::string clientNonce = HelperChannel::nonce());
    // The capability is wiped when the handshake ends.
    ~ClientHandshake();
    ClientHandshake(const ClientHandshake&) = default;
    ClientHandshake(ClientHandshake&&) noexcept = default;
    ClientHandshake& operator=(const ClientHandshake&) = delete;
    ClientHandshake& operator=(ClientHandshake&&) = delete;

    // The unsealed hello request: the client nonce and proof(token, "client:" + nonce).
    Request helloRequest(std::string requestId) const;
    // Checks the helper's proof in constant time and derives the session key.
    // Throws the authentication failure when the helper did not prove the token.
    HelperChannel complete(const Response& response) const;

    const std::string& clientNonce() const { return clientNonce_; }

private:
    std::string token_;
    std::string clientNonce_;
};

}  // namespace mirl::host
