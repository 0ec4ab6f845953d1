#include "HostClient.hpp"

#include "Failures.hpp"

namespace mirl::host {

ClientHandshake::ClientHandshake(std::string token, std::string clientNonce)
    : token_(std::move(token)), clientNonce_(std::move(clientNonce)) {
    HelperChannel::wipe(token);
}

ClientHandshake::~ClientHandshake() {
    HelperChannel::wipe(token_);
}

Request ClientHandshake::helloRequest(std::string requestId) const {
    Request request;
    request.requestId = std::move(requestId);
    request.method = "hello";
    request.params = {{"nonce", clientNonce_},
                      {"proof", HelperChannel::proof(token_, {"client:", clientNonce_})}};
    return request;
}

HelperChannel ClientHandshake::complete(const Response& response) const {
    const JSONValue* serverNonce = response.result ? response.result->find("nonce") : nullptr;
    const JSONValue* serverProof = response.result ? response.result->find("proof") : nullptr;
    bool shaped = response.ok && serverNonce != nullptr && serverNonce->string() != nullptr &&
                  serverProof != nullptr && serverProof->string() != nullptr &&
                  HelperChannel::isNonce(*serverNonce->string());
    if (!shaped) {
        throw failure::authFailed;
    }
    std::string transcript = clientNonce_ + ":" + *serverNonce->string();
    std::string expected = HelperChannel::proof(token_, {"server:", transcript});
    if (!Framing::constantTimeEqual(expected, *serverProof->string())) {
        throw failure::authFailed;
    }
    return HelperChannel(HelperChannel::proof(token_, {"session:", transcript}), "client");
}

}  // namespace mirl::host
