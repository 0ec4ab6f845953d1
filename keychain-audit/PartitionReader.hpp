#pragma once

// Reads which code-directory hashes an item's partition list allows. The
// legacy keychain keeps the list in one access-control entry whose only
// authorization is the partition ID and whose description is the hexadecimal
// text of an XML property list {"Partitions": [...]}.

#include <Security/Security.h>

#include <cstdint>

namespace mirl::audit {

inline constexpr uint64_t kMaxPartitions = 64;
inline constexpr uint64_t kPartitionTextSize = 41;  // 40 hex characters and a NUL

struct MirlPartitionList {
    uint64_t count;
    char entries[kMaxPartitions][kPartitionTextSize];
};

// Fills list with the item's "cdhash:" partitions, in list order. Returns
// false, with the whole list zeroed, when the item has no single well-formed
// partition entry.
bool MirlReadPartitions(SecKeychainItemRef item, MirlPartitionList* list);

// The part of the reading that sees outside bytes: one partition entry's
// description, decoded, parsed and appended to list. Returns false on any
// fault; the caller zeroes the list. Exposed for the fuzz target.
bool readPartitionDescription(CFStringRef description, MirlPartitionList* list);

}  // namespace mirl::audit
