/*
 * Keeps keychain items in one SQLite file behind a single process-wide connection, opened lazily
 * and guarded by storeMutex. Each operation takes the mutex and calls open(). open() resolves the
 * path (override, then the MIRL_KEYCHAIN_STORE variable, then the home folder), creates the
 * folders, applies pending migrations and caches the connection. Queries share numbered
 * placeholders built by whereClause and filled by bindFilter, and SQLite results are mapped to
 * OSStatus codes. Attributes and ordered access entries live in child tables whose rows are
 * deleted with their item. setStorePath drops the cached connection so the next operation reopens
 * at the new path.
 */
#include "KeychainStore.hpp"

#include <MirlPlatformKeychain.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mirl::keychain {
namespace {

// Appended to, never edited: each entry moves a store from version i to i+1.
constexpr const char* kMigrations[] = {
    "CREATE TABLE items ("
    "  id INTEGER PRIMARY KEY,"
    "  class TEXT NOT NULL,"
    "  service TEXT NOT NULL,"
    "  account TEXT NOT NULL,"
    "  data BLOB NOT NULL,"
    "  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),"
    "  modified_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),"
    "  UNIQUE (class, service, account));"
    "CREATE TABLE item_attributes ("
    "  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  value BLOB,"
    "  PRIMARY KEY (item_id, name));",
    // Access-control lists and the consent flag of the legacy interface.
    // Authorizations are a comma-separated list of decimal tags.
    "ALTER TABLE items ADD COLUMN confirms_access INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE item_access_entries ("
    "  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,"
    "  position INTEGER NOT NULL,"
    "  authorizations TEXT NOT NULL,"
    "  description BLOB NOT NULL,"
    "  PRIMARY KEY (item_id, position));",
};

// Guards connection and overridePath; open, defaultPath and closeConnection assume the caller
// already holds it.
std::mutex storeMutex;
// Null until the first successful open, and again after closeConnection.
sqlite3* connection = nullptr;
// Empty means no override is set.
std::string overridePath;

// Uses HOME unless it is unset or empty, then the password database. It returns an empty string
// when both fail, which makes open() fail.
std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return home;
    }
    struct passwd entry {};
    struct passwd* result = nullptr;
    // Scratch space for the strings getpwuid_r fills in. pw_dir points into it and is copied into
    // the returned string while the buffer is still alive.
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || result->pw_dir == nullptr) {
        return {};
    }
    return result->pw_dir;
}

// Resolution order: a path given to setStorePath, then the environment variable, then a fixed file
// under the home folder.
std::string defaultPath() {
    if (!overridePath.empty()) {
        return overridePath;
    }
    const char* configured = std::getenv("MIRL_KEYCHAIN_STORE");
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    const std::string home = homeDirectory();
    if (home.empty()) {
        return {};
    }
    return home + "/Library/Keychains/mirl-keychain.sqlite";
}

// Creates the folders above path with owner-only access, like a user's
// keychain folder.
void makeParents(const std::string& path) {
    // The search starts at index 1 so an absolute path's leading slash never yields an empty
    // folder name. For "/a/b/c.sqlite" it makes "/a" and then "/a/b", never the file itself. Any
    // failure other than an existing folder stops here, and sqlite3_open_v2 then reports the
    // problem.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return;
        }
    }
}

// user_version counts the migrations already applied. Each remaining script runs in its own BEGIN
// IMMEDIATE transaction together with its version bump, so the file is left at one version or the
// next. A store at version 1 runs only the second entry and ends at 2; a version at or above the
// count runs nothing.
bool migrate(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK) {
        return false;
    }
    int version = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    constexpr int latest = static_cast<int>(std::size(kMigrations));
    for (int step = version; step < latest; ++step) {
        const std::string script = std::string("BEGIN IMMEDIATE;") + kMigrations[step] +
                                   "PRAGMA user_version = " + std::to_string(step + 1) +
                                   ";COMMIT;";
        if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            // The failure may come before or after BEGIN took effect; the rollback clears whatever
            // transaction is open.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            // Another process may have migrated meanwhile; a later open retries.
            return false;
        }
    }
    return true;
}

// Returns the cached connection if there is one. Otherwise it needs an absolute path, restricts
// the file to its owner, and waits up to 5000 ms on other connections' locks. It turns on foreign
// keys, which SQLite sets per connection and which the cascading deletes rely on. A failed
// migration leaves nothing cached, so the next call tries again.
sqlite3* open() {
    if (connection != nullptr) {
        return connection;
    }
    const std::string path = defaultPath();
    if (path.empty() || path[0] != '/') {
        return nullptr;
    }
    makeParents(path);
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, so it is closed either way.
        sqlite3_close(db);
        return nullptr;
    }
    chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (!migrate(db)) {
        sqlite3_close(db);
        return nullptr;
    }
    connection = db;
    return connection;
}

// Callers hold storeMutex.
void closeConnection() {
    if (connection != nullptr) {
        sqlite3_close(connection);
        connection = nullptr;
    }
}

// Builds "WHERE class = ?1 [AND service = ?2] [AND account = ?3]".
std::string whereClause(const ItemFilter& filter) {
    // The placeholder numbers stay fixed whichever parts appear, so bindFilter binds by the same
    // indices. This also leaves ?4 to ?6 free for updateItems.
    std::string clause = " WHERE class = ?1";
    if (filter.service) {
        clause += " AND service = ?2";
    }
    if (filter.account) {
        clause += " AND account = ?3";
    }
    return clause;
}

// Binds a class, service or account name with its full length, so that a
// name with an embedded NUL is never cut short and taken for another.
void bindName(sqlite3_stmt* statement, int index, const std::string& name) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the statement.
    sqlite3_bind_text(statement, index, name.data(), static_cast<int>(name.size()),
                      SQLITE_TRANSIENT);
}

void bindFilter(sqlite3_stmt* statement, const ItemFilter& filter) {
    bindName(statement, 1, filter.itemClass);
    if (filter.service) {
        bindName(statement, 2, *filter.service);
    }
    if (filter.account) {
        bindName(statement, 3, *filter.account);
    }
}

void bindBlob(sqlite3_stmt* statement, int index, const std::vector<uint8_t>& bytes) {
    // A zero-length blob must still bind as a blob, not as NULL.
    static const uint8_t empty = 0;
    // sqlite3_bind_blob with a null pointer binds NULL, and an empty vector's data() may be null.
    // A static byte with length 0 is passed instead.
    sqlite3_bind_blob(statement, index, bytes.empty() ? &empty : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// Owns one prepared statement and finalizes it once. get() is null when preparation failed, and
// every caller checks that before use.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

std::string columnText(sqlite3_stmt* statement, int column) {
    // The text is fetched before its byte count so the count matches the converted text. The
    // count, not a terminator, sets the length, so embedded NULs survive; NULL or empty gives "".
    const auto* text = sqlite3_column_text(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return text == nullptr || size <= 0
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

// A NULL or zero-length column gives an empty vector.
std::vector<uint8_t> columnBlob(sqlite3_stmt* statement, int column) {
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    if (blob == nullptr || size <= 0) {
        return {};
    }
    return std::vector<uint8_t>(blob, blob + size);
}

// Joins tags with commas: {1, 16} becomes "1,16", and an empty list becomes "".
std::string joinTags(const std::vector<uint32_t>& tags) {
    std::string text;
    for (uint32_t tag : tags) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(tag);
    }
    return text;
}

// Splits on commas, the reverse of joinTags: "1,16" gives {1, 16}, and "" gives an empty list.
std::vector<uint32_t> splitTags(const std::string& text) {
    std::vector<uint32_t> tags;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        tags.push_back(static_cast<uint32_t>(std::stoul(text.substr(start, comma - start))));
        start = comma + 1;
    }
    return tags;
}

// Runs one row-producing statement bound to an item's row and hands each row
// to take.
template <typename Take>
OSStatus eachRowOfItem(const char* sql, int64_t id, Take&& take) {
    // Binds the item id to ?1 and passes each row to take. A query that ends in anything but
    // SQLITE_DONE reports errSecNotAvailable. Zero rows still count as success, and each caller
    // decides what that means.
    std::lock_guard lock(storeMutex);
    sqlite3* db = open();
    if (db == nullptr) {
        return errSecNotAvailable;
    }
    Statement query(db, sql);
    if (query.get() == nullptr) {
        return errSecNotAvailable;
    }
    sqlite3_bind_int64(query.get(), 1, id);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        take(query.get());
    }
    return step == SQLITE_DONE ? errSecSuccess : errSecNotAvailable;
}

// Deletes any item with the same class, service and account before inserting. Seeding therefore
// replaces an item, and its old attributes and access entries go with it through the cascade. It
// runs inside seedItems' transaction, so a false return undoes all earlier work.
bool seedOne(sqlite3* db, const SeedItem& item) {
    Statement remove(db, "DELETE FROM items WHERE class = ?1 AND service = ?2 AND account = ?3");
    Statement insert(db,
                     "INSERT INTO items (class, service, account, data, confirms_access) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (remove.get() == nullptr || insert.get() == nullptr) {
        return false;
    }
    const ItemRecord& record = item.record;
    // Both statements take the item's three names at the same indices.
    for (sqlite3_stmt* statement : {remove.get(), insert.get()}) {
        bindName(statement, 1, record.itemClass);
        bindName(statement, 2, record.service);
        bindName(statement, 3, record.account);
    }
    bindBlob(insert.get(), 4, record.data);
    sqlite3_bind_int(insert.get(), 5, record.confirmsAccess ? 1 : 0);
    if (sqlite3_step(remove.get()) != SQLITE_DONE || sqlite3_step(insert.get()) != SQLITE_DONE) {
        return false;
    }
    // The new row's id links the attribute and access rows inserted below.
    const int64_t id = sqlite3_last_insert_rowid(db);
    for (const ExtraAttribute& attribute : item.attributes) {
        Statement add(db, "INSERT INTO item_attributes (item_id, name, value) VALUES (?1, ?2, ?3)");
        if (add.get() == nullptr) {
            return false;
        }
        sqlite3_bind_int64(add.get(), 1, id);
        sqlite3_bind_text(add.get(), 2, attribute.tag.c_str(), -1, SQLITE_TRANSIENT);
        bindBlob(add.get(), 3, attribute.value);
        if (sqlite3_step(add.get()) != SQLITE_DONE) {
            return false;
        }
    }
    for (size_t position = 0; position < item.access.size(); ++position) {
        const AccessEntry& entry = item.access[position];
        Statement add(db,
                      "INSERT INTO item_access_entries (item_id, position, authorizations, "
                      "description) VALUES (?1, ?2, ?3, ?4)");
        if (add.get() == nullptr) {
            return false;
        }
        sqlite3_bind_int64(add.get(), 1, id);
        // The vector index is stored as position, and itemAccess sorts by it to return the
        // original order.
        sqlite3_bind_int64(add.get(), 2, static_cast<sqlite3_int64>(position));
        sqlite3_bind_text(add.get(), 3, joinTags(entry.authorizations).c_str(), -1,
                          SQLITE_TRANSIENT);
        // The description string is stored byte for byte as a blob.
        bindBlob(add.get(), 4,
                 std::vector<uint8_t>(entry.description.begin(), entry.description.end()));
        if (sqlite3_step(add.get()) != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Fills found only when the row exists. A missing id gives errSecInvalidItemRef, and store errors
// pass through unchanged.
OSStatus findItemById(int64_t id, ItemRecord& found) {
    bool seen = false;
    const OSStatus status = eachRowOfItem(
        "SELECT class, service, account, data, id, confirms_access FROM items WHERE id = ?1", id,
        [&](sqlite3_stmt* row) {
            found.itemClass = columnText(row, 0);
            found.service = columnText(row, 1);
            found.account = columnText(row, 2);
            found.data = columnBlob(row, 3);
            found.id = sqlite3_column_int64(row, 4);
            found.confirmsAccess = sqlite3_column_int(row, 5) != 0;
            seen = true;
        });
    if (status != errSecSuccess) {
        return status;
    }
    return seen ? errSecSuccess : errSecInvalidItemRef;
}

OSStatus itemAttributes(int64_t id, std::vector<ExtraAttribute>& found) {
    // Appends to found in name order without clearing it. An item with no attributes returns
    // success and adds nothing.
    return eachRowOfItem(
        "SELECT name, value FROM item_attributes WHERE item_id = ?1 ORDER BY name", id,
        [&](sqlite3_stmt* row) { found.push_back({columnText(row, 0), columnBlob(row, 1)}); });
}

OSStatus itemAccess(int64_t id, std::vector<AccessEntry>& found) {
    // Entries come back in position order, with each description turned back into a string.
    return eachRowOfItem(
        "SELECT authorizations, description FROM item_access_entries WHERE item_id = ?1 "
        "ORDER BY position",
        id, [&](sqlite3_stmt* row) {
            const std::vector<uint8_t> description = columnBlob(row, 1);
            found.push_back({splitTags(columnText(row, 0)),
                             std::string(description.begin(), description.end())});
        });
}

// All items are written in one BEGIN IMMEDIATE transaction. Any item that fails rolls back the
// whole batch, so the store keeps its previous contents.
OSStatus seedItems(const std::vector<SeedItem>& items) {
    std::lock_guard lock(storeMutex);
    sqlite3* db = open();
    if (db == nullptr) {
        return errSecNotAvailable;
    }
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return errSecNotAvailable;
    }
    for (const SeedItem& item : items) {
        if (!seedOne(db, item)) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return errSecNotAvailable;
        }
    }
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK
               ? errSecSuccess
               : errSecNotAvailable;
}

// With all false, LIMIT 1 returns only the matching item with the lowest id. Records are appended
// to found, and errSecItemNotFound is returned when found is empty afterwards.
OSStatus findItems(const ItemFilter& filter, bool all, std::vector<ItemRecord>& found) {
    std::lock_guard lock(storeMutex);
    sqlite3* db = open();
    if (db == nullptr) {
        return errSecNotAvailable;
    }
    Statement query(db, "SELECT class, service, account, data, id, confirms_access FROM items" +
                            whereClause(filter) +
                            " ORDER BY id" + (all ? "" : " LIMIT 1"));
    if (query.get() == nullptr) {
        return errSecNotAvailable;
    }
    bindFilter(query.get(), filter);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        ItemRecord record;
        record.itemClass = columnText(query.get(), 0);
        record.service = columnText(query.get(), 1);
        record.account = columnText(query.get(), 2);
        record.data = columnBlob(query.get(), 3);
        record.id = sqlite3_column_int64(query.get(), 4);
        record.confirmsAccess = sqlite3_column_int(query.get(), 5) != 0;
        found.push_back(std::move(record));
    }
    if (step != SQLITE_DONE) {
        return errSecNotAvailable;
    }
    return found.empty() ? errSecItemNotFound : errSecSuccess;
}

// confirms_access and both timestamps take their column defaults. A second item with the same
// class, service and account breaks the UNIQUE constraint and gives errSecDuplicateItem.
OSStatus addItem(const ItemRecord& item) {
    std::lock_guard lock(storeMutex);
    sqlite3* db = open();
    if (db == nullptr) {
        return errSecNotAvailable;
    }
    Statement insert(db, "INSERT INTO items (class, service, account, data) VALUES (?1, ?2, ?3, ?4)");
    if (insert.get() == nullptr) {
        return errSecNotAvailable;
    }
    bindName(insert.get(), 1, item.itemClass);
    bindName(insert.get(), 2, item.service);
    bindName(insert.get(), 3, item.account);
    bindBlob(insert.get(), 4, item.data);
    const int step = sqlite3_step(insert.get());
    if (step == SQLITE_CONSTRAINT) {
        return errSecDuplicateItem;
    }
    return step == SQLITE_DONE ? errSecSuccess : errSecNotAvailable;
}

OSStatus updateItems(const ItemFilter& filter, const ItemChanges& changes) {
    std::lock_guard lock(storeMutex);
    sqlite3* db = open();
    if (db == nullptr) {
        return errSecNotAvailable;
    }
    // Every matched row's modified_at changes. With only data changed, the SQL becomes "...
    // modified_at = ..., data = ?6 WHERE class = ?1 AND account = ?3" when the filter has an
    // account.
    std::string sql = "UPDATE items SET modified_at = strftime('%s','now')";
    if (changes.service) {
        sql += ", service = ?4";
    }
    if (changes.account) {
        sql += ", account = ?5";
    }
    if (changes.data) {
        sql += ", data = ?6";
    }
    Statement update(db, sql + whereClause(filter));
    if (update.get() == nullptr) {
        return errSecNotAvailable;
    }
    bindFilter(update.get(), filter);
    if (changes.service) {
        bindName(update.get(), 4, *changes.service);
    }
    if (changes.account) {
        bindName(update.get(), 5, *changes.account);
    }
    if (changes.data) {
        bindBlob(update.get(), 6, *changes.data);
    }
    const int step = sqlite3_step(update.get());
    // A change that would give two items the same class, service and account fails the whole
    // statement as errSecDuplicateItem.
    if (step == SQLITE_CONSTRAINT) {
        return errSecDuplicateItem;
    }
    if (step != SQLITE_DONE) {
        return errSecNotAvailable;
    }
    // sqlite3_changes counts the rows this UPDATE matched; zero means the filter found nothing.
    return sqlite3_changes(db) == 0 ? errSecItemNotFound : errSecSuccess;
}

// Deletes every match. Foreign keys are on, so each item's attributes and access entries go with
// it.
OSStatus deleteItems(const ItemFilter& filter) {
    std::lock_guard lock(storeMutex);
    sqlite3* db = open();
    if (db == nullptr) {
        return errSecNotAvailable;
    }
    Statement remove(db, "DELETE FROM items" + whereClause(filter));
    if (remove.get() == nullptr) {
        return errSecNotAvailable;
    }
    bindFilter(remove.get(), filter);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) {
        return errSecNotAvailable;
    }
    return sqlite3_changes(db) == 0 ? errSecItemNotFound : errSecSuccess;
}

// Closing first makes the next operation open the new path. A null or empty path restores the
// environment or home default. Always returns true.
bool setStorePath(const char* path) {
    std::lock_guard lock(storeMutex);
    closeConnection();
    overridePath = path == nullptr ? "" : path;
    return true;
}

// Resolves the path without opening it and returns "" when no home folder can be found.
std::string currentStorePath() {
    std::lock_guard lock(storeMutex);
    return defaultPath();
}

}  // namespace mirl::keychain

// Returns 0 only when an exception escapes, such as a failed allocation.
extern "C" int MirlKeychainSetStorePath(const char* path) {
    try {
        return mirl::keychain::setStorePath(path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Copies the path and its NUL only when path.size() + 1 <= bufferSize, so a 10-character path
// needs at least 11 bytes. Otherwise it writes an empty string and returns 0. An unresolvable path
// copies "" and still returns 1.
extern "C" int MirlKeychainCopyStorePath(char* buffer, CFIndex bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) {
        return 0;
    }
    try {
        const std::string path = mirl::keychain::currentStorePath();
        if (path.size() >= static_cast<size_t>(bufferSize)) {
            buffer[0] = '\0';
            return 0;
        }
        std::memcpy(buffer, path.c_str(), path.size() + 1);
        return 1;
    } catch (...) {
        buffer[0] = '\0';
        return 0;
    }
}
