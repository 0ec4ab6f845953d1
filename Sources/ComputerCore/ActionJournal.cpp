/*
 * Records, per session and action identifier, a SHA-256 of the request and, once known, its
 * result, so that a repeated request returns the stored result instead of running again. Both
 * begin and lookup go through replayable. There a missing entry means a new action, a different
 * digest means the identifier was reused for another request, and an entry without a result means
 * the outcome was never recorded. begin adds a pending entry that complete fills later; entries
 * leave only through clear.
 */
#include "ActionJournal.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "Failures.hpp"

namespace mirl {

// A limit of zero or below becomes 1, so begin can always record at least one action.
ActionJournal::ActionJournal(std::int64_t limit) : limit_(std::max<std::int64_t>(limit, 1)) {}

ActionJournal::Digest ActionJournal::fingerprint(std::string_view method,
                                                 const JSONValue::Object& params) {
    JSONValue request(
        JSONValue::Object{{"method", JSONValue(method)}, {"params", JSONValue(params)}});
    std::string encoded = request.encode();
    Digest digest{};
    unsigned int length = 0;
    // Anything but success with all 32 bytes written throws, so a partly filled digest is never
    // compared.
    if (EVP_Digest(encoded.data(), encoded.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::string ActionJournal::key(std::string_view sessionId, std::string_view actionId) {
    std::string joined;
    joined.reserve(sessionId.size() + 1 + actionId.size());
    joined.append(sessionId);
    // The NUL separator keeps ("a", "bc") and ("ab", "c") apart as long as the session identifier
    // holds no NUL.
    joined.push_back('\0');
    joined.append(actionId);
    return joined;
}

const ActionJournal::Entry* ActionJournal::replayable(const std::string& key,
                                                      const Digest& digest) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return nullptr;
    }
    if (it->second.digest != digest) {
        throw failure::actionConflict;
    }
    if (!it->second.result) {
        throw failure::actionUnknown;
    }
    return &it->second;
}

std::optional<JSONValue> ActionJournal::lookup(std::string_view sessionId,
                                               std::string_view actionId, std::string_view method,
                                               const JSONValue::Object& params) const {
    const Entry* entry = replayable(key(sessionId, actionId), fingerprint(method, params));
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->result;
}

std::optional<JSONValue> ActionJournal::begin(std::string_view sessionId, std::string_view actionId,
                                              std::string_view method,
                                              const JSONValue::Object& params) {
    std::string entryKey = key(sessionId, actionId);
    Digest digest = fingerprint(method, params);
    if (const Entry* entry = replayable(entryKey, digest)) {
        return entry->result;
    }
    // The limit is checked only for new keys: a replay still succeeds in a full journal because
    // replayable returned first.
    if (static_cast<std::int64_t>(entries_.size()) >= limit_) {
        throw failure::journalFull;
    }
    entries_.emplace(std::move(entryKey), Entry{digest, std::nullopt});
    return std::nullopt;
}

void ActionJournal::complete(std::string_view sessionId, std::string_view actionId,
                             JSONValue result) {
    auto it = entries_.find(key(sessionId, actionId));
    // A result for a key that is not held, for example after clear, is dropped silently.
    if (it == entries_.end()) {
        return;
    }
    it->second.result = std::move(result);
}

void ActionJournal::clear() {
    entries_.clear();
}

}  // namespace mirl
