#pragma once

// The persistent keychain behind the item functions: one SQLite database per
// user. One connection per process, opened on first use and guarded by a
// mutex; SQLite's own locking keeps processes that share the file apart.
//
// The schema is versioned with SQLite's user_version and grows by appending
// migrations, so later item kinds, attributes and access-control data are
// added without touching existing stores.

#include <Security/Security.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirl::keychain {

// Item classes as stored.
inline constexpr const char* kGenericPasswordClass = "genp";

struct ItemFilter {
    std::string itemClass;
    std::optional<std::string> service;
    std::optional<std::string> account;
};

struct ItemRecord {
    std::string itemClass;
    std::string service;
    std::string account;
    std::vector<uint8_t> data;
    int64_t id = 0;               // the store's row, set by reads
    bool confirmsAccess = false;  // reading the secret needs the user's consent
};

// One more value of an attribute, beyond the service and account columns.
struct ExtraAttribute {
    std::string tag;  // four-character code, such as "svce"
    std::vector<uint8_t> value;
};

// One access-control entry of an item, in list order.
struct AccessEntry {
    std::vector<uint32_t> authorizations;
    std::string description;
};

struct SeedItem {
    ItemRecord record;
    std::vector<ExtraAttribute> attributes;
    std::vector<AccessEntry> access;
};

struct ItemChanges {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::vector<uint8_t>> data;
};

// Each returns an OSStatus: errSecSuccess, errSecItemNotFound,
// errSecDuplicateItem, or errSecNotAvailable when the store cannot be used.
OSStatus findItems(const ItemFilter& filter, bool all, std::vector<ItemRecord>& found);
OSStatus addItem(const ItemRecord& item);
OSStatus updateItems(const ItemFilter& filter, const ItemChanges& changes);
OSStatus deleteItems(const ItemFilter& filter);

// The legacy interface's view of one item, by row.
OSStatus findItemById(int64_t id, ItemRecord& found);
OSStatus itemAttributes(int64_t id, std::vector<ExtraAttribute>& found);
OSStatus itemAccess(int64_t id, std::vector<AccessEntry>& found);

// Stores every item in one transaction, replacing items with the same class,
// service and account.
OSStatus seedItems(const std::vector<SeedItem>& items);

// Redirects the store (null for the default) and closes the open connection.
bool setStorePath(const char* path);
std::string currentStorePath();

}  // namespace mirl::keychain
