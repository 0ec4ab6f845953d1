#pragma once

// Makes input actions idempotent by the caller's action identifier: a retry
// replays the recorded result, a reused identifier for another request is a
// conflict, and an action whose outcome was never recorded cannot be retried.
//
// Not thread-safe: the helper service uses it only on its serial executor
// (the main thread).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Protocol.hpp"

namespace mirl {

class ActionJournal {
  public:
    using Digest = std::array<std::uint8_t, 32>;

    struct Entry {
        Digest digest{};
        // Absent while pending, and for good when the outcome was lost.
        std::optional<JSONValue> result;
    };

    // The journal holds at most `limit` entries, at least 1.
    explicit ActionJournal(std::int64_t limit);

    // The recorded result of a completed identical request, nothing for an
    // unknown action; fails for a conflicting or unfinished one. Changes nothing.
    std::optional<JSONValue> lookup(std::string_view sessionId, std::string_view actionId,
                                    std::string_view method, const JSONValue::Object& params) const;
    // As lookup, and for an unknown action records it as pending (or fails
    // with "journal_full" when the journal is full).
    std::optional<JSONValue> begin(std::string_view sessionId, std::string_view actionId,
                                   std::string_view method, const JSONValue::Object& params);
    // Records the result of a begun action; does nothing for an unknown key.
    void complete(std::string_view sessionId, std::string_view actionId, JSONValue result);
    void clear();

    std::int64_t limit() const { return limit_; }
    const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

    // SHA-256 of the sorted-key JSON of {"method": method, "params": params}.
    static Digest fingerprint(std::string_view method, const JSONValue::Object& params);
    // The session identifier, one NUL and the action identifier.
    static std::string key(std::string_view sessionId, std::string_view actionId);

  private:
    // The entry under `key` when it holds a completed request with this
    // digest, nullptr when there is no entry; fails for any other entry.
    const Entry* replayable(const std::string& key, const Digest& digest) const;

    std::map<std::string, Entry, std::less<>> entries_;
    std::int64_t limit_;
};

}  // namespace mirl
