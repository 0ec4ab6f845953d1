// The stand-in's legacy keychain interface, which the add-on is written
// against: generic-password lookup, attribute searches and reads, access
// lists, consent prompts, and the store's upgrade from the item-only schema.
// Also the add-on's item-level partition reading, which zeroes its list on
// every failure.

#include "MirlPlatformKeychain.h"
#include "PartitionReader.hpp"
#include "StorageTestSupport.hpp"

#include <Security/Security.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace storage_test;

namespace {

// Hex-encodes raw bytes through the support library's `hex`. The seed script separates fields with
// spaces, so every field goes through this, and values with spaces or NUL bytes still fit on one
// script line.
std::string hexText(const std::string& bytes) {
    return hex(Bytes(bytes.begin(), bytes.end()));
}

// Builds a partition access-entry description: an XML property list whose dictionary holds one
// "Partitions" array. The inner `hexText` gives the hex text the partition reader parses. The
// outer one is only the seed script's field encoding, which the seeder removes again; compare how
// `hexText("described")` reads back as plain "described".
std::string partitionDescription(const std::vector<std::string>& partitions) {
    std::string strings;
    for (const auto& p : partitions) {
        strings += "<string>" + p + "</string>";
    }
    return hexText(hexText("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Partitions"
                           "</key><array>" + strings + "</array></dict></plist>"));
}

class LegacyKeychain : public ::testing::Test {
protected:
    // Each test gets a store file inside its own temporary directory and starts with consent
    // prompts allowed.
    void SetUp() override {
        ASSERT_EQ(MirlKeychainSetStorePath(store().c_str()), 1);
        ASSERT_EQ(SecKeychainSetUserInteractionAllowed(true), errSecSuccess);
    }
    // Resets every global the tests change: the notification handler, the interaction flag and the
    // store path. Without this, a test that turns interaction off or installs a handler pointing
    // at its stack would affect later tests.
    void TearDown() override {
        MirlUserNotificationSetHandler(nullptr, nullptr);
        SecKeychainSetUserInteractionAllowed(true);
        MirlKeychainSetStorePath(nullptr);
    }
    std::string store() const { return root_.path() + "/keychain.sqlite"; }

    // Seeds one item of service "svc" with the given extra script lines.
    void seedItem(const std::string& account, const std::string& secret,
                  const std::string& extra = "") {
        // Builds the seed line "item <service> <account> <secret>", with "-" for an empty secret,
        // and appends `extra` unchanged. Callers end each extra line with a newline.
        const std::string script = "item " + hexText("svc") + " " + hexText(account) + " " +
                                   (secret.empty() ? "-" : hexText(secret)) + "\n" + extra;
        ASSERT_EQ(MirlKeychainSeedItems(script.c_str()), 1) << script;
    }

    // Asks only for the item, passing null length and data pointers, so the secret is never
    // requested. The item stays null unless the lookup sets it. A non-null result must be released
    // with `CFRelease`.
    SecKeychainItemRef find(const std::string& account, OSStatus expected = errSecSuccess) {
        SecKeychainItemRef item = nullptr;
        EXPECT_EQ(SecKeychainFindGenericPassword(nullptr, 3, "svc",
                                                 static_cast<UInt32>(account.size()),
                                                 account.data(), nullptr, nullptr, &item),
                  expected);
        return item;
    }

    TempDir root_;
};

}  // namespace

TEST_F(LegacyKeychain, FindsGenericPasswordsWithTheirSecrets) {
    // The NUL inside the secret shows that secrets are stored and returned by length, not as C
    // strings.
    seedItem("first", std::string("s\0cret", 6));
    UInt32 length = 0;
    void* data = nullptr;
    SecKeychainItemRef item = nullptr;
    ASSERT_EQ(SecKeychainFindGenericPassword(nullptr, 3, "svc", 5, "first", &length, &data, &item),
              errSecSuccess);
    ASSERT_NE(item, nullptr);
    // The returned item is a Core Foundation object of the keychain item type, which is why it is
    // released with `CFRelease`.
    EXPECT_EQ(CFGetTypeID(item), SecKeychainItemGetTypeID());
    EXPECT_EQ(std::string(static_cast<char*>(data), length), std::string("s\0cret", 6));
    EXPECT_EQ(SecKeychainItemFreeContent(nullptr, data), errSecSuccess);
    CFRelease(item);

    // Service and account are counted bytes, not C strings.
    EXPECT_EQ(SecKeychainFindGenericPassword(nullptr, 3, "svcX", 5, "firstX", &length, &data,
                                             nullptr),
              errSecSuccess);
    // Frees the buffer from the successful lookup before `data` is reused.
    SecKeychainItemFreeContent(nullptr, data);
    // A length of 4 makes the account "firs", which matches nothing. On that failure `data` comes
    // back null.
    EXPECT_EQ(SecKeychainFindGenericPassword(nullptr, 3, "svc", 4, "first", &length, &data,
                                             nullptr),
              errSecItemNotFound);
    EXPECT_EQ(data, nullptr);
    // A non-null keychain argument is refused with `errSecParam`, even though the service and
    // account match.
    int keychain = 0;
    EXPECT_EQ(SecKeychainFindGenericPassword(&keychain, 3, "svc", 5, "first", &length, &data,
                                             nullptr),
              errSecParam);
}

// Items come back in seeding order. After the last one the search reports `errSecItemNotFound` and
// leaves the item null.
TEST_F(LegacyKeychain, SearchesReturnItemsInOrderThenNotFound) {
    seedItem("one", "1");
    seedItem("two", "2");
    SecKeychainAttribute service = {kSecServiceItemAttr, 3, const_cast<char*>("svc")};
    SecKeychainAttributeList query = {1, &service};
    SecKeychainSearchRef search = nullptr;
    ASSERT_EQ(SecKeychainSearchCreateFromAttributes(nullptr, kSecGenericPasswordItemClass, &query,
                                                    &search),
              errSecSuccess);
    std::vector<std::string> accounts;
    // Only not-found ends the loop. Any other non-success status fails the test at the `ASSERT_EQ`
    // below.
    for (;;) {
        SecKeychainItemRef item = nullptr;
        const OSStatus status = SecKeychainSearchCopyNext(search, &item);
        if (status == errSecItemNotFound) {
            EXPECT_EQ(item, nullptr);
            break;
        }
        ASSERT_EQ(status, errSecSuccess);
        // Only the account attribute is requested. Class, length and data outputs are null, so no
        // secret is read.
        UInt32 tag = kSecAccountItemAttr;
        SecKeychainAttributeInfo info = {1, &tag, nullptr};
        SecKeychainAttributeList* attributes = nullptr;
        ASSERT_EQ(SecKeychainItemCopyAttributesAndData(item, &info, nullptr, &attributes, nullptr,
                                                       nullptr),
                  errSecSuccess);
        // Attribute values are not NUL-terminated, so each string is built from its pointer and
        // length.
        accounts.emplace_back(static_cast<char*>(attributes->attr[0].data),
                              attributes->attr[0].length);
        SecKeychainItemFreeAttributesAndData(attributes, nullptr);
        CFRelease(item);
    }
    CFRelease(search);
    EXPECT_EQ(accounts, (std::vector<std::string>{"one", "two"}));

    // A search for any class other than generic password is refused.
    EXPECT_EQ(SecKeychainSearchCreateFromAttributes(nullptr, 0x696e6574 /* inet */, &query,
                                                    &search),
              errSecNoSuchClass);
    // The label attribute is refused as a search key, while the service search above succeeds.
    SecKeychainAttribute label = {kSecLabelItemAttr, 1, const_cast<char*>("x")};
    SecKeychainAttributeList byLabel = {1, &label};
    EXPECT_EQ(SecKeychainSearchCreateFromAttributes(nullptr, kSecGenericPasswordItemClass,
                                                    &byLabel, &search),
              errSecNoSuchAttr);
}

TEST_F(LegacyKeychain, AttributeReadsReturnEveryValueOfEachTag) {
    // Adds stored attributes "svce" and "labl" beside the service and account the item line
    // already gives.
    seedItem("acc", "secret", "attribute svce " + hexText("svc") + "\nattribute labl " +
                                  hexText("label") + "\n");
    SecKeychainItemRef item = find("acc");
    ASSERT_NE(item, nullptr);
    UInt32 tags[] = {kSecAccountItemAttr, kSecServiceItemAttr, kSecLabelItemAttr};
    SecKeychainAttributeInfo info = {3, tags, nullptr};
    SecItemClass itemClass = 0;
    SecKeychainAttributeList* attributes = nullptr;
    UInt32 length = 0;
    void* data = nullptr;
    ASSERT_EQ(SecKeychainItemCopyAttributesAndData(item, &info, &itemClass, &attributes, &length,
                                                   &data),
              errSecSuccess);
    EXPECT_EQ(itemClass, static_cast<SecItemClass>(kSecGenericPasswordItemClass));
    std::vector<std::pair<UInt32, std::string>> seen;
    for (UInt32 i = 0; i < attributes->count; ++i) {
        seen.emplace_back(attributes->attr[i].tag,
                          std::string(static_cast<char*>(attributes->attr[i].data),
                                      attributes->attr[i].length));
    }
    // The service appears twice: once from the item's own service and once from the seeded
    // attribute. The read returns every value of each tag, grouped in the order the tags were
    // requested.
    const std::vector<std::pair<UInt32, std::string>> expected = {
        {kSecAccountItemAttr, "acc"},
        {kSecServiceItemAttr, "svc"},
        {kSecServiceItemAttr, "svc"},
        {kSecLabelItemAttr, "label"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(std::string(static_cast<char*>(data), length), "secret");
    // One call frees both the attribute list and the secret.
    SecKeychainItemFreeAttributesAndData(attributes, data);

    UInt32 unknown = 0x636f6d6d;  // 'comm', never stored here
    SecKeychainAttributeInfo missing = {1, &unknown, nullptr};
    // A single unknown tag makes the whole read fail, not just that tag.
    EXPECT_EQ(SecKeychainItemCopyAttributesAndData(item, &missing, nullptr, &attributes, nullptr,
                                                   nullptr),
              errSecNoSuchAttr);
    CFRelease(item);
}

TEST_F(LegacyKeychain, AccessListsKeepEntriesAuthorizationsAndDescriptions) {
    // Builds a 129-tag list, "1,2,...,129", one more than the 128-slot buffer used below.
    std::string tooMany = "1";
    for (int tag = 2; tag <= 129; ++tag) {
        tooMany += "," + std::to_string(tag);
    }
    // Seeds three access entries: one tag with no description ("-"), two tags with a description,
    // and the 129-tag list.
    seedItem("acc", "v", "acl 1 -\nacl 0x10002,11 " + hexText("described") + "\nacl " + tooMany +
                             " -\n");
    SecKeychainItemRef item = find("acc");
    SecAccessRef access = nullptr;
    ASSERT_EQ(SecKeychainItemCopyAccess(item, &access), errSecSuccess);
    EXPECT_EQ(CFGetTypeID(access), SecAccessGetTypeID());
    CFArrayRef list = nullptr;
    ASSERT_EQ(SecAccessCopyACLList(access, &list), errSecSuccess);
    ASSERT_EQ(CFArrayGetCount(list), 3);
    auto entry = [&](CFIndex i) {
        return static_cast<SecACLRef>(const_cast<void*>(CFArrayGetValueAtIndex(list, i)));
    };
    EXPECT_EQ(CFGetTypeID(entry(0)), SecACLGetTypeID());

    CSSM_ACL_AUTHORIZATION_TAG tags[128];
    UInt32 count = 128;
    // Entry 1 returns its two seeded tags in seeding order.
    ASSERT_EQ(SecACLGetAuthorizations(entry(1), tags, &count), errSecSuccess);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(tags[0], static_cast<UInt32>(CSSM_ACL_AUTHORIZATION_PARTITION_ID));
    EXPECT_EQ(tags[1], static_cast<UInt32>(CSSM_ACL_AUTHORIZATION_DECRYPT));
    // `count` is in/out: it gives the buffer's capacity and receives the number of tags. It must
    // be reset after the previous call overwrote it.
    count = 128;
    // With 129 tags and room for 128, the call fails and sets `count` to the 129 slots needed.
    EXPECT_EQ(SecACLGetAuthorizations(entry(2), tags, &count), errSecBufferTooSmall);
    EXPECT_EQ(count, 129u);

    CFArrayRef applications = nullptr;
    CFStringRef description = nullptr;
    SecKeychainPromptSelector selector = 1;
    ASSERT_EQ(SecACLCopyContents(entry(1), &applications, &description, &selector), errSecSuccess);
    // The description comes back as plain text, because the seeder removed the script's hex
    // encoding.
    EXPECT_STREQ(CFStringGetCStringPtr(description, kCFStringEncodingUTF8), "described");
    CFRelease(description);
    CFRelease(list);
    CFRelease(access);
    CFRelease(item);
}

TEST_F(LegacyKeychain, SecretsThatNeedConsentPromptOnlyWhileInteractionIsAllowed) {
    // The "confirm" line marks the item's secret as needing the owner's consent.
    seedItem("guarded", "hidden", "confirm\n");
    struct Answers {
        int shown = 0;
        CFOptionFlags answer = kCFUserNotificationDefaultResponse;
    } answers;
    // The handler counts prompts and returns the preset answer. Its context is a stack object,
    // which is why `TearDown` clears the handler.
    MirlUserNotificationSetHandler(
        [](const MirlShownAlert*, void* context) {
            auto* a = static_cast<Answers*>(context);
            ++a->shown;
            return a->answer;
        },
        &answers);
    UInt32 length = 0;
    void* data = nullptr;
    // Reads the secret and frees it each time, resetting `data` so the next read starts clean.
    const auto read = [&] {
        const OSStatus status = SecKeychainFindGenericPassword(nullptr, 3, "svc", 7, "guarded",
                                                               &length, &data, nullptr);
        SecKeychainItemFreeContent(nullptr, data);
        data = nullptr;
        return status;
    };
    // The default response lets the read succeed. The alternate response makes it fail with
    // `errSecAuthFailed`, and each read prompts once.
    EXPECT_EQ(read(), errSecSuccess);
    answers.answer = kCFUserNotificationAlternateResponse;
    EXPECT_EQ(read(), errSecAuthFailed);
    EXPECT_EQ(answers.shown, 2);

    // With interaction off, reading the guarded secret fails with `errSecInteractionNotAllowed`
    // and shows no prompt. `answers.shown` stays at 2.
    ASSERT_EQ(SecKeychainSetUserInteractionAllowed(false), errSecSuccess);
    Boolean allowed = 1;
    SecKeychainGetUserInteractionAllowed(&allowed);
    EXPECT_EQ(allowed, 0);
    EXPECT_EQ(read(), errSecInteractionNotAllowed);
    // The item itself, without its secret, needs no consent.
    SecKeychainItemRef item = find("guarded");
    EXPECT_NE(item, nullptr);
    CFRelease(item);
    EXPECT_EQ(answers.shown, 2);

    // The environment variable makes the setter return that status. The flag then stays off, so a
    // failed setter leaves interaction disallowed.
    setenv("MIRL_KEYCHAIN_INTERACTION_STATUS", "-25291", 1);
    EXPECT_EQ(SecKeychainSetUserInteractionAllowed(true), -25291);
    unsetenv("MIRL_KEYCHAIN_INTERACTION_STATUS");
    SecKeychainGetUserInteractionAllowed(&allowed);
    EXPECT_EQ(allowed, 0);
}

TEST_F(LegacyKeychain, StoreFromBeforeAccessListsIsUpgradedInPlace) {
    // A store as the first schema version left it, with one item.
    MirlKeychainSetStorePath(nullptr);
    // Builds the old store by hand with `sqlite3`. It has the items and item_attributes tables, no
    // access-entry table, and `user_version` 1.
    const std::string old = root_.path() + "/old.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items (id INTEGER PRIMARY KEY, class TEXT NOT NULL,"
                           " service TEXT NOT NULL, account TEXT NOT NULL, data BLOB NOT NULL,"
                           " created_at INTEGER NOT NULL DEFAULT 0,"
                           " modified_at INTEGER NOT NULL DEFAULT 0,"
                           " UNIQUE (class, service, account));"
                           "CREATE TABLE item_attributes (item_id INTEGER NOT NULL"
                           " REFERENCES items(id) ON DELETE CASCADE, name TEXT NOT NULL,"
                           " value BLOB, PRIMARY KEY (item_id, name));"
                           "INSERT INTO items (class, service, account, data)"
                           " VALUES ('genp', 'svc', 'kept', x'6f6c64');"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(MirlKeychainSetStorePath(old.c_str()), 1);

    UInt32 length = 0;
    void* data = nullptr;
    ASSERT_EQ(SecKeychainFindGenericPassword(nullptr, 3, "svc", 4, "kept", &length, &data, nullptr),
              errSecSuccess);
    EXPECT_EQ(std::string(static_cast<char*>(data), length), "old");
    SecKeychainItemFreeContent(nullptr, data);
    // An old item has no access entries yet; a new one can have them.
    SecKeychainItemRef item = find("kept");
    SecAccessRef access = nullptr;
    CFArrayRef list = nullptr;
    ASSERT_EQ(SecKeychainItemCopyAccess(item, &access), errSecSuccess);
    ASSERT_EQ(SecAccessCopyACLList(access, &list), errSecSuccess);
    // An item from before the upgrade has an access list, but the list is empty.
    EXPECT_EQ(CFArrayGetCount(list), 0);
    CFRelease(list);
    CFRelease(access);
    CFRelease(item);
    // Seeding an access entry succeeds after the upgrade, so the upgraded schema takes new access
    // entries.
    seedItem("new", "v", "acl 1 -\n");
}

TEST_F(LegacyKeychain, PartitionReadingZeroesTheListOnAnyFailure) {
    // A partition description listing two valid lowercase hashes.
    const std::string twoHashes =
        partitionDescription({"cdhash:" + std::string(40, 'a'), "cdhash:" + std::string(40, 'b')});
    // The first entry has no description and is skipped. The second is a partition entry, so
    // "good" yields two hashes.
    seedItem("good", "v", "acl 1 -\nacl 0x10002 " + twoHashes + "\n");
    // Hashes are read from the first partition entry before the second one
    // makes the whole reading fail.
    seedItem("second entry", "v", "acl 0x10002 " + twoHashes + "\nacl 0x10002 " + twoHashes + "\n");
    // The second hash is uppercase, and the reader refuses uppercase hashes. The whole reading
    // fails after the first hash was already accepted.
    seedItem("late fault", "v",
             "acl 0x10002 " +
                 partitionDescription(
                     {"cdhash:" + std::string(40, 'a'), "cdhash:" + std::string(40, 'A')}) +
                 "\n");

    mirl::audit::MirlPartitionList list;
    SecKeychainItemRef item = find("good");
    ASSERT_TRUE(mirl::audit::MirlReadPartitions(item, &list));
    CFRelease(item);
    ASSERT_EQ(list.count, 2u);
    // Entries hold only the 40 digits, without the "cdhash:" prefix.
    EXPECT_STREQ(list.entries[1], std::string(40, 'b').c_str());

    mirl::audit::MirlPartitionList zero;
    std::memset(&zero, 0, sizeof zero);
    for (const char* account : {"second entry", "late fault"}) {
        SCOPED_TRACE(account);
        item = find(account);
        // Fills the list with a non-zero byte first, so any byte left unwritten after a failure
        // would show up in the comparison below.
        std::memset(&list, 0x5a, sizeof list);
        EXPECT_FALSE(mirl::audit::MirlReadPartitions(item, &list));
        // After a failure the entire structure must be zero, including entries beyond `count`.
        EXPECT_EQ(std::memcmp(&list, &zero, sizeof list), 0);
        CFRelease(item);
    }
}

TEST(PropertyList, ReadsXmlAndBinaryAndRefusesTheRest) {
    const std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><array>"
        "<string>v</string><integer>-3</integer><true/><data>AAE=</data></array></dict></plist>";
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()),
                                  static_cast<CFIndex>(xml.size()));
    // `format` and `error` are preset to wrong values, and `error` points at unrelated storage.
    // The checks below prove the call overwrites both on success.
    CFPropertyListFormat format = kCFPropertyListOpenStepFormat;
    CFErrorRef error = reinterpret_cast<CFErrorRef>(&format);
    CFPropertyListRef root =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, &format, &error);
    CFRelease(data);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
    ASSERT_EQ(CFGetTypeID(root), CFDictionaryGetTypeID());
    CFStringRef key = CFStringCreateWithCString(nullptr, "k", kCFStringEncodingUTF8);
    auto array =
        static_cast<CFArrayRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(root), key));
    ASSERT_EQ(CFArrayGetCount(array), 4);
    EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, 0)),
                                       kCFStringEncodingUTF8),
                 "v");
    int64_t number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 1)),
                     kCFNumberSInt64Type, &number);
    EXPECT_EQ(number, -3);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 2), kCFBooleanTrue);
    // The data element comes back as a two-byte `CFData`.
    EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(CFArrayGetValueAtIndex(array, 3))), 2);
    CFRelease(key);
    CFRelease(root);

    // Refused inputs: text that is no property list, and a property list whose only value is a
    // date, a type not among those read above.
    const std::string refused[] = {
        "not a property list",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><date>2020-01-01T00:00:00Z</date></plist>",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                            static_cast<CFIndex>(text.size()));
        // The error pointer may be null on a failed parse.
        EXPECT_EQ(CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, &format,
                                               nullptr),
                  nullptr);
        CFRelease(data);
    }
}
