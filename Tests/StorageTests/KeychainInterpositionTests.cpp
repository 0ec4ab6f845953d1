// The provider's keychain replacements and state machine, in process. This
// test program contains the replacements itself (as the provider library does
// in a host app), so its own keychain calls, and those of the linked
// self-test library, reach them; other services fall through to the real
// keychain stand-in, which keeps its store in a temporary folder.

#include "MirlPlatformKeychain.h"
#include "MirlStorageProvider.hpp"
#include "MirlStorageSelftest.hpp"
#include "ProviderTestingReset.hpp"
#include "StorageTestSupport.hpp"

#include <Security/Security.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace storage_test;

namespace {

constexpr const char* kStorage = "Mirl Safe Storage";

struct CFHolder {
    explicit CFHolder(CFTypeRef o = nullptr) : object(o) {}
    ~CFHolder() {
        if (object != nullptr) {
            CFRelease(object);
        }
    }
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    CFTypeRef object;
};

CFStringRef cfString(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// What an owned read query holds; each field can be changed or left out.
struct QueryShape {
    const void* itemClass = kSecClassGenericPassword;
    const char* service = kStorage;
    const char* account = "Mirl";
    const void* matchLimit = kSecMatchLimitOne;
    const void* returnData = kCFBooleanTrue;
    const void* returnAttributes = kCFBooleanTrue;
    const void* authenticationUI = kSecUseAuthenticationUIFail;
    const void* accessGroup = nullptr;
    // Objects used as they are instead of the texts above, when set.
    const void* serviceValue = nullptr;
    const void* accountValue = nullptr;
};

CFMutableDictionaryRef makeQuery(const QueryShape& shape) {
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const auto set = [&](CFStringRef key, const void* value) {
        if (value != nullptr) {
            CFDictionarySetValue(query, key, value);
        }
    };
    CFHolder service(shape.service ? cfString(shape.service) : nullptr);
    CFHolder account(shape.account ? cfString(shape.account) : nullptr);
    set(kSecClass, shape.itemClass);
    set(kSecAttrService, shape.serviceValue ? shape.serviceValue : service.object);
    set(kSecAttrAccount, shape.accountValue ? shape.accountValue : account.object);
    set(kSecMatchLimit, shape.matchLimit);
    set(kSecReturnData, shape.returnData);
    set(kSecReturnAttributes, shape.returnAttributes);
    set(kSecUseAuthenticationUI, shape.authenticationUI);
    set(kSecAttrAccessGroup, shape.accessGroup);
    return query;
}

struct Read {
    OSStatus status;
    Bytes data;
    CFIndex resultCount = 0;
};

Read readWith(const QueryShape& shape) {
    CFHolder query(makeQuery(shape));
    CFTypeRef result = reinterpret_cast<CFTypeRef>(0x1);  // must be cleared
    Read r{SecItemCopyMatching(static_cast<CFDictionaryRef>(query.object), &result), {}};
    CFHolder owned(result);
    if (result != nullptr && CFGetTypeID(result) == CFDictionaryGetTypeID()) {
        auto dictionary = static_cast<CFDictionaryRef>(result);
        r.resultCount = CFDictionaryGetCount(dictionary);
        auto data = static_cast<CFDataRef>(CFDictionaryGetValue(dictionary, kSecValueData));
        if (data != nullptr) {
            r.data.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
        }
    }
    if (r.status != errSecSuccess) {
        EXPECT_EQ(result, nullptr) << "a failed owned read leaves the result null";
    }
    return r;
}

Read readAccount(const char* account, const char* service = kStorage) {
    QueryShape shape;
    shape.account = account;
    shape.service = service;
    return readWith(shape);
}

struct Counters {
    uint64_t reads, delegations, preinit, account0, account1;
    bool operator==(const Counters&) const = default;
};

Counters counters() {
    return {MirlStorageProviderOwnedReads(), MirlStorageProviderDelegations(),
            MirlStorageProviderPreinitReads(), MirlStorageProviderAccountReads(0),
            MirlStorageProviderAccountReads(1)};
}

class KeychainInterposition : public ::testing::Test {
protected:
    void SetUp() override {
        mirl::storage::testing::resetProvider();
        ASSERT_EQ(MirlKeychainSetStorePath((home_.path() + "/store.sqlite").c_str()), 1);
    }
    void TearDown() override {
        MirlKeychainSetStorePath(nullptr);
        mirl::storage::testing::resetProvider();
    }

    void loadKeys(const std::vector<std::pair<const char*, Bytes>>& keys) {
        std::vector<MirlStoragePassword> entries;
        for (const auto& [account, bytes] : keys) {
            entries.push_back({account, bytes.data(), bytes.size()});
        }
        ASSERT_EQ(MirlStorageProviderInitialize(entries.data(), entries.size()), 1);
    }

    TempDir home_;
};

}  // namespace

TEST_F(KeychainInterposition, NotStartedRefusesOwnedReadsAndCountsThem) {
    EXPECT_EQ(readAccount("Mirl").status, errSecNotAvailable);
    EXPECT_EQ(readAccount("probe", mirl::storage::kSelftestService).status, errSecNotAvailable);
    EXPECT_EQ(MirlStorageExternalSelftest(), 0);
    const Counters after = counters();
    EXPECT_EQ(after.preinit, 3u);
    EXPECT_EQ(after.reads, 0u);
    EXPECT_EQ(after.account0, 0u);
    EXPECT_EQ(MirlStorageProviderReady(), 0);
    EXPECT_EQ(MirlStorageProviderPending(), 0);
}

TEST_F(KeychainInterposition, ReadyServesBothKeysWithTheQuerysOwnValues) {
    const Bytes mirl = filledKey(32, 1);
    const Bytes mirlKey = filledKey(1024, 2);
    loadKeys({{"Mirl", mirl}, {"Mirl Key", mirlKey}});
    EXPECT_EQ(MirlStorageProviderReady(), 1);

    CFHolder query(makeQuery(QueryShape{}));
    auto dictionary = static_cast<CFDictionaryRef>(query.object);
    CFTypeRef result = nullptr;
    ASSERT_EQ(SecItemCopyMatching(dictionary, &result), errSecSuccess);
    CFHolder answer(result);
    ASSERT_EQ(CFGetTypeID(result), CFDictionaryGetTypeID());
    auto found = static_cast<CFDictionaryRef>(result);
    EXPECT_EQ(CFDictionaryGetCount(found), 4);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(found, kSecClass), kSecClassGenericPassword));
    // The service and account in the answer are the query's own objects.
    EXPECT_EQ(CFDictionaryGetValue(found, kSecAttrService),
              CFDictionaryGetValue(dictionary, kSecAttrService));
    EXPECT_EQ(CFDictionaryGetValue(found, kSecAttrAccount),
              CFDictionaryGetValue(dictionary, kSecAttrAccount));

    EXPECT_EQ(readAccount("Mirl").data, mirl);
    EXPECT_EQ(readAccount("Mirl Key").data, mirlKey);
    EXPECT_EQ(counters(), (Counters{3, 0, 0, 2, 1}));
}

TEST_F(KeychainInterposition, QueryShapeIsCheckedBeforeAnyCounter) {
    loadKeys({{"Mirl", filledKey(16, 1)}});
    CFHolder distinctTrue(MirlCFBooleanCreateDistinct(true));
    CFHolder otherGroup(cfString("team.group"));
    QueryShape base;
    const auto with = [&](auto change) {
        QueryShape shape = base;
        change(shape);
        return shape;
    };
    struct {
        const char* name;
        QueryShape shape;
        OSStatus expected;
    } const kCases[] = {
        {"seven entries with the fail setting", base, errSecSuccess},
        {"six entries without the setting",
         with([](QueryShape& s) { s.authenticationUI = nullptr; }), errSecSuccess},
        {"match limit all", with([](QueryShape& s) { s.matchLimit = kSecMatchLimitAll; }),
         errSecParam},
        {"return attributes missing",
         with([](QueryShape& s) {
             s.returnAttributes = nullptr;
             s.authenticationUI = nullptr;
         }),
         errSecParam},
        {"access group as a seventh entry",
         with([&](QueryShape& s) {
             s.authenticationUI = nullptr;
             s.accessGroup = otherGroup.object;
         }),
         errSecParam},
        {"authentication allowed",
         with([](QueryShape& s) { s.authenticationUI = kSecUseAuthenticationUIAllow; }),
         errSecParam},
        {"a true that is not the singleton",
         with([&](QueryShape& s) { s.returnData = distinctTrue.object; }), errSecParam},
        {"return attributes false",
         with([](QueryShape& s) { s.returnAttributes = kCFBooleanFalse; }), errSecParam},
        {"internet password class",
         with([](QueryShape& s) { s.itemClass = kSecClassInternetPassword; }), errSecParam},
        {"unknown account", with([](QueryShape& s) { s.account = "Mirl Other"; }), errSecParam},
        {"self-test service with another account",
         with([](QueryShape& s) {
             s.service = mirl::storage::kSelftestService;
             s.account = "Mirl";
         }),
         errSecParam},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Counters before = counters();
        const Read r = readWith(c.shape);
        EXPECT_EQ(r.status, c.expected);
        if (c.expected != errSecSuccess) {
            EXPECT_EQ(counters(), before);
        }
    }
}

TEST_F(KeychainInterposition, EmptySlotIsCountedButNotServed) {
    loadKeys({{"Mirl", filledKey(8, 1)}});
    EXPECT_EQ(readAccount("Mirl Key").status, errSecNotAvailable);
    EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 1}));
    EXPECT_EQ(MirlStorageProviderAccountReads(2), 0u);
}

TEST_F(KeychainInterposition, ReadWithoutResultPointerIsCounted) {
    loadKeys({{"Mirl", filledKey(8, 1)}});
    CFHolder query(makeQuery(QueryShape{}));
    EXPECT_EQ(SecItemCopyMatching(static_cast<CFDictionaryRef>(query.object), nullptr),
              errSecSuccess);
    EXPECT_EQ(MirlStorageProviderOwnedReads(), 1u);
}

TEST_F(KeychainInterposition, OwnedWritesAndDeletesAreRefusedAndNeverReachTheStore) {
    loadKeys({{"Mirl", filledKey(8, 1)}});
    CFHolder owned(makeQuery(QueryShape{}));
    QueryShape otherShape;
    otherShape.service = "Other Service";
    CFHolder other(makeQuery(otherShape));
    auto ownedQuery = static_cast<CFDictionaryRef>(owned.object);
    auto otherQuery = static_cast<CFDictionaryRef>(other.object);

    CFTypeRef result = reinterpret_cast<CFTypeRef>(0x1);
    EXPECT_EQ(SecItemAdd(ownedQuery, &result), errSecParam);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(SecItemAdd(ownedQuery, nullptr), errSecParam);
    EXPECT_EQ(SecItemUpdate(ownedQuery, otherQuery), errSecParam);
    EXPECT_EQ(SecItemUpdate(otherQuery, ownedQuery), errSecParam);
    EXPECT_EQ(SecItemDelete(ownedQuery), errSecParam);
    EXPECT_EQ(MirlStorageProviderDelegations(), 0u);

    // The keychain underneath never saw the refused add.
    using CopyMatching = OSStatus (*)(CFDictionaryRef, CFTypeRef*);
    auto real = reinterpret_cast<CopyMatching>(dlsym(RTLD_NEXT, "SecItemCopyMatching"));
    ASSERT_NE(real, nullptr);
    CFTypeRef stored = nullptr;
    EXPECT_EQ(real(ownedQuery, &stored), errSecItemNotFound);
    EXPECT_EQ(stored, nullptr);
}

TEST_F(KeychainInterposition, OtherServicesPassThroughInEveryState) {
    const auto roundTrip = [](const char* service) {
        CFHolder data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("v1"), 2));
        QueryShape shape;
        shape.service = service;
        shape.account = "someone";
        CFHolder item(makeQuery(shape));
        auto attributes = static_cast<CFMutableDictionaryRef>(const_cast<void*>(item.object));
        CFDictionarySetValue(attributes, kSecValueData, data.object);
        EXPECT_EQ(SecItemAdd(attributes, nullptr), errSecSuccess);
        EXPECT_EQ(SecItemAdd(attributes, nullptr), errSecDuplicateItem);
        CFDictionaryRemoveValue(attributes, kSecValueData);
        const Read read = readWith(shape);
        EXPECT_EQ(read.status, errSecSuccess);
        EXPECT_EQ(read.data, (Bytes{'v', '1'}));
        CFHolder changed(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("v2"), 2));
        const void* keys[] = {kSecValueData};
        const void* values[] = {changed.object};
        CFHolder update(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                           &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks));
        EXPECT_EQ(SecItemUpdate(attributes, static_cast<CFDictionaryRef>(update.object)),
                  errSecSuccess);
        EXPECT_EQ(readWith(shape).data, (Bytes{'v', '2'}));
        EXPECT_EQ(SecItemDelete(attributes), errSecSuccess);
        EXPECT_EQ(SecItemDelete(attributes), errSecItemNotFound);
        EXPECT_EQ(readWith(shape).status, errSecItemNotFound);
    };
    struct {
        const char* name;
        void (*enter)();
    } const kStates[] = {
        {"not started", [] {}},
        {"ready",
         [] {
             const Bytes key = filledKey(4, 1);
             MirlStoragePassword entry{"Mirl", key.data(), key.size()};
             ASSERT_EQ(MirlStorageProviderInitialize(&entry, 1), 1);
         }},
        {"pending", [] { ASSERT_EQ(MirlStorageProviderMarkPending(), 1); }},
    };
    for (const auto& s : kStates) {
        SCOPED_TRACE(s.name);
        mirl::storage::testing::resetProvider();
        s.enter();
        roundTrip("Other Service");
        EXPECT_EQ(MirlStorageProviderDelegations(), 8u);
        EXPECT_EQ(MirlStorageProviderOwnedReads(), 0u);
        EXPECT_EQ(MirlStorageProviderPreinitReads(), 0u);
    }
}

TEST_F(KeychainInterposition, PendingServesOnlyTheSelftest) {
    ASSERT_EQ(MirlStorageProviderMarkPending(), 1);
    EXPECT_EQ(MirlStorageProviderPending(), 1);
    EXPECT_EQ(MirlStorageProviderReady(), 0);
    EXPECT_EQ(readAccount("Mirl").status, errSecNotAvailable);
    EXPECT_EQ(counters(), (Counters{0, 0, 0, 0, 0}));

    const Read selftest = readAccount("probe", mirl::storage::kSelftestService);
    EXPECT_EQ(selftest.status, errSecSuccess);
    EXPECT_EQ(std::string(selftest.data.begin(), selftest.data.end()),
              mirl::storage::kSelftestMarkerText);
    EXPECT_EQ(MirlStorageProviderOwnedReads(), 1u);
    // The linked self-test library's call reaches the replacement too.
    EXPECT_EQ(MirlStorageExternalSelftest(), 1);
    EXPECT_EQ(MirlStorageProviderOwnedReads(), 2u);
}

TEST_F(KeychainInterposition, InitializeRejectsBadKeySetsWhole) {
    const Bytes key = filledKey(16, 1);
    const Bytes tooLong = filledKey(1025, 1);
    using Entries = std::vector<MirlStoragePassword>;
    struct {
        const char* name;
        Entries entries;
        size_t count;
    } const kCases[] = {
        {"no entries", {}, 0},
        {"three entries",
         {{"Mirl", key.data(), 16}, {"Mirl Key", key.data(), 16}, {"Mirl", key.data(), 16}},
         3},
        {"null account", {{nullptr, key.data(), 16}}, 1},
        {"unknown account", {{"Other", key.data(), 16}}, 1},
        {"the same account twice", {{"Mirl", key.data(), 16}, {"Mirl", key.data(), 16}}, 2},
        {"null bytes", {{"Mirl", nullptr, 16}}, 1},
        {"length 0", {{"Mirl", key.data(), 0}}, 1},
        {"length 1025", {{"Mirl", tooLong.data(), 1025}}, 1},
        {"second entry bad", {{"Mirl", key.data(), 16}, {"Mirl Key", key.data(), 0}}, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MirlStorageProviderInitialize(c.entries.empty() ? nullptr : c.entries.data(),
                                                c.count),
                  0);
        EXPECT_EQ(MirlStorageProviderReady(), 0);
        EXPECT_EQ(MirlStorageProviderPending(), 0);
    }
    // Nothing was half taken: a good key set is still accepted afterwards,
    // and the slot a rejected set named stays empty.
    MirlStoragePassword good{"Mirl Key", key.data(), key.size()};
    ASSERT_EQ(MirlStorageProviderInitialize(&good, 1), 1);
    EXPECT_EQ(readAccount("Mirl").status, errSecNotAvailable);
    EXPECT_EQ(readAccount("Mirl Key").data, key);
}

TEST_F(KeychainInterposition, StatesChangeOnlyOnceAndKeysAreCopies) {
    Bytes key = filledKey(64, 3);
    const Bytes original = key;
    MirlStoragePassword entry{"Mirl", key.data(), key.size()};
    ASSERT_EQ(MirlStorageProviderInitialize(&entry, 1), 1);
    std::fill(key.begin(), key.end(), 0);  // the caller wipes its packet
    EXPECT_EQ(readAccount("Mirl").data, original);
    EXPECT_EQ(MirlStorageProviderInitialize(&entry, 1), 0);
    EXPECT_EQ(MirlStorageProviderMarkPending(), 0);
    EXPECT_EQ(MirlStorageProviderReady(), 1);
    EXPECT_EQ(readAccount("Mirl").data, original);

    mirl::storage::testing::resetProvider();
    ASSERT_EQ(MirlStorageProviderMarkPending(), 1);
    EXPECT_EQ(MirlStorageProviderMarkPending(), 0);
    EXPECT_EQ(MirlStorageProviderInitialize(&entry, 1), 0);
    EXPECT_EQ(MirlStorageProviderPending(), 1);
}

TEST_F(KeychainInterposition, ConcurrentReadersNeverSeeAHalfWrittenKey) {
    const Bytes key = filledKey(1024, 11);
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    std::atomic<int> served{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 300; ++i) {
                const Read r = readAccount("Mirl");
                if (r.status == errSecSuccess) {
                    served.fetch_add(1);
                    if (r.data != key) {
                        torn.fetch_add(1);
                    }
                } else if (r.status != errSecNotAvailable) {
                    torn.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    MirlStoragePassword entry{"Mirl", key.data(), key.size()};
    ASSERT_EQ(MirlStorageProviderInitialize(&entry, 1), 1);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(MirlStorageProviderOwnedReads(), static_cast<uint64_t>(served.load()));
    EXPECT_EQ(MirlStorageProviderPreinitReads() + MirlStorageProviderOwnedReads(), 1200u);
}

namespace {

CFStringRef bytesString(const std::string& bytes) {
    return CFStringCreateWithBytes(kCFAllocatorDefault,
                                   reinterpret_cast<const UInt8*>(bytes.data()),
                                   static_cast<CFIndex>(bytes.size()), kCFStringEncodingUTF8,
                                   false);
}

CFStringRef withoutCStringPtr(const std::string& bytes) {
    return MirlCFStringCreateWithoutCStringPtr(reinterpret_cast<const UInt8*>(bytes.data()),
                                               static_cast<CFIndex>(bytes.size()));
}

using StoreAdd = OSStatus (*)(CFDictionaryRef, CFTypeRef*);
using StoreCopyMatching = OSStatus (*)(CFDictionaryRef, CFTypeRef*);

// Puts an item into the keychain underneath, past the replacements.
void storeDirectly(const char* service, const char* account, const Bytes& value) {
    auto real = reinterpret_cast<StoreAdd>(dlsym(RTLD_NEXT, "SecItemAdd"));
    ASSERT_NE(real, nullptr);
    QueryShape shape;
    shape.service = service;
    shape.account = account;
    shape.matchLimit = nullptr;
    shape.returnData = nullptr;
    shape.returnAttributes = nullptr;
    shape.authenticationUI = nullptr;
    CFHolder item(makeQuery(shape));
    CFHolder data(CFDataCreate(kCFAllocatorDefault, value.data(), static_cast<CFIndex>(value.size())));
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(item.object)),
                         kSecValueData, data.object);
    ASSERT_EQ(real(static_cast<CFDictionaryRef>(item.object), nullptr), errSecSuccess);
}

// Reads an item from the keychain underneath, past the replacements.
Read readDirectly(const char* service, const char* account) {
    auto real = reinterpret_cast<StoreCopyMatching>(dlsym(RTLD_NEXT, "SecItemCopyMatching"));
    QueryShape shape;
    shape.service = service;
    shape.account = account;
    shape.returnAttributes = nullptr;
    shape.authenticationUI = nullptr;
    CFHolder query(makeQuery(shape));
    CFTypeRef result = nullptr;
    Read r{real(static_cast<CFDictionaryRef>(query.object), &result), {}};
    CFHolder data(result);
    if (result != nullptr && CFGetTypeID(result) == CFDataGetTypeID()) {
        auto bytes = static_cast<CFDataRef>(result);
        r.data.assign(CFDataGetBytePtr(bytes), CFDataGetBytePtr(bytes) + CFDataGetLength(bytes));
    }
    return r;
}

}  // namespace

TEST_F(KeychainInterposition, NamesAreComparedWholeWithOrWithoutACStringPointer) {
    const Bytes key = filledKey(24, 5);
    loadKeys({{"Mirl", key}});
    const std::string storage = kStorage;
    const std::string selftest = mirl::storage::kSelftestService;
    CFHolder storageWithNul(bytesString(storage + std::string("\0x", 2)));
    CFHolder storageEndingInNul(bytesString(storage + std::string(1, '\0')));
    CFHolder selftestWithNul(bytesString(selftest + std::string(1, '\0')));
    CFHolder accountWithNul(bytesString(std::string("Mirl\0x", 6)));
    CFHolder probeWithNul(bytesString(std::string("probe\0", 6)));
    CFHolder storageNoPointer(withoutCStringPtr(storage));
    CFHolder selftestNoPointer(withoutCStringPtr(selftest));
    CFHolder accountNoPointer(withoutCStringPtr("Mirl"));
    CFHolder probeNoPointer(withoutCStringPtr("probe"));
    CFHolder longNoPointer(withoutCStringPtr(storage + std::string(300, 'x')));
    const Bytes marker(mirl::storage::kSelftestMarkerText,
                       mirl::storage::kSelftestMarkerText + mirl::storage::kSelftestMarkerLength);
    const auto shapeOf = [](const void* service, const void* account) {
        QueryShape shape;
        shape.serviceValue = service;
        shape.accountValue = account;
        return shape;
    };
    enum class Outcome { Served, Refused, PassedOn };
    struct {
        const char* name;
        QueryShape shape;
        Outcome outcome;
        Bytes data;
    } const kCases[] = {
        {"service with a NUL and more after it", shapeOf(storageWithNul.object, nullptr),
         Outcome::PassedOn, {}},
        {"service ending in a NUL", shapeOf(storageEndingInNul.object, nullptr),
         Outcome::PassedOn, {}},
        {"self-test service ending in a NUL", shapeOf(selftestWithNul.object, nullptr),
         Outcome::PassedOn, {}},
        {"account with a NUL and more after it", shapeOf(nullptr, accountWithNul.object),
         Outcome::Refused, {}},
        {"self-test account ending in a NUL",
         [&] {
             QueryShape shape;
             shape.service = mirl::storage::kSelftestService;
             shape.accountValue = probeWithNul.object;
             return shape;
         }(),
         Outcome::Refused, {}},
        {"service without a C-string pointer", shapeOf(storageNoPointer.object, nullptr),
         Outcome::Served, key},
        {"self-test service and account without one",
         shapeOf(selftestNoPointer.object, probeNoPointer.object), Outcome::Served, marker},
        {"account without one", shapeOf(nullptr, accountNoPointer.object), Outcome::Served,
         key},
        {"service without one, longer than any name", shapeOf(longNoPointer.object, nullptr),
         Outcome::PassedOn, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Counters before = counters();
        const Read r = readWith(c.shape);
        const Counters after = counters();
        switch (c.outcome) {
        case Outcome::Served:
            EXPECT_EQ(r.status, errSecSuccess);
            EXPECT_EQ(r.data, c.data);
            EXPECT_EQ(after.reads, before.reads + 1);
            EXPECT_EQ(after.delegations, before.delegations);
            break;
        case Outcome::Refused:
            EXPECT_EQ(r.status, errSecParam);
            EXPECT_TRUE(r.data.empty());
            EXPECT_EQ(after.reads, before.reads);
            EXPECT_EQ(after.delegations, before.delegations);
            break;
        case Outcome::PassedOn:
            EXPECT_EQ(r.status, errSecItemNotFound);
            EXPECT_EQ(after.reads, before.reads);
            EXPECT_EQ(after.delegations, before.delegations + 1);
            break;
        }
    }

    // A write naming the storage service without a C-string pointer is the
    // provider's to refuse; it never reaches the store.
    QueryShape write = shapeOf(storageNoPointer.object, nullptr);
    write.matchLimit = nullptr;
    write.returnData = nullptr;
    write.returnAttributes = nullptr;
    write.authenticationUI = nullptr;
    CFHolder attributes(makeQuery(write));
    EXPECT_EQ(SecItemAdd(static_cast<CFDictionaryRef>(attributes.object), nullptr), errSecParam);
    EXPECT_EQ(SecItemDelete(static_cast<CFDictionaryRef>(attributes.object)), errSecParam);
    EXPECT_EQ(readDirectly(kStorage, "Mirl").status, errSecItemNotFound);
}

TEST_F(KeychainInterposition, ServicelessUpdatesAndDeletesThatCouldMatchTheItemAreRefused) {
    const Bytes stored = {'s', 't', 'o', 'r', 'e', 'd'};
    CFHolder serviceAsData(CFDataCreate(kCFAllocatorDefault,
                                        reinterpret_cast<const UInt8*>(kStorage), 17));
    CFHolder accountWithNul(bytesString(std::string("Mirl\0", 5)));
    struct {
        const char* name;
        const void* itemClass;
        const void* service;  // a string named below, or another object
        const char* account;
        const void* accountValue;
        OSStatus update;  // errSecParam when refused, else what the store answers
        OSStatus remove;
    } const kCases[] = {
        {"account Mirl", kSecClassGenericPassword, nullptr, "Mirl", nullptr, errSecParam,
         errSecParam},
        {"account Mirl Key", kSecClassGenericPassword, nullptr, "Mirl Key", nullptr, errSecParam,
         errSecParam},
        {"no account at all", kSecClassGenericPassword, nullptr, nullptr, nullptr, errSecParam,
         errSecParam},
        {"a service that is not a string", kSecClassGenericPassword, serviceAsData.object, "Mirl",
         nullptr, errSecParam, errSecParam},
        {"another account", kSecClassGenericPassword, nullptr, "someone", nullptr, errSecSuccess,
         errSecSuccess},
        {"an account that only starts like Mirl", kSecClassGenericPassword, nullptr, nullptr,
         accountWithNul.object, errSecItemNotFound, errSecItemNotFound},
        {"internet passwords", kSecClassInternetPassword, nullptr, "Mirl", nullptr,
         errSecUnimplemented, errSecUnimplemented},
    };
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        mirl::storage::testing::resetProvider();
        loadKeys({{"Mirl", filledKey(8, 1)}});
        const std::string store = home_.path() + "/store" + std::to_string(index++) + ".sqlite";
        ASSERT_EQ(MirlKeychainSetStorePath(store.c_str()), 1);
        storeDirectly(kStorage, "Mirl", stored);
        storeDirectly(kStorage, "Mirl Key", stored);
        storeDirectly("Other Service", "someone", stored);

        QueryShape shape;
        shape.itemClass = c.itemClass;
        shape.service = nullptr;
        shape.serviceValue = c.service;
        shape.account = c.account;
        shape.accountValue = c.accountValue;
        shape.matchLimit = nullptr;
        shape.returnData = nullptr;
        shape.returnAttributes = nullptr;
        shape.authenticationUI = nullptr;
        CFHolder query(makeQuery(shape));
        auto dictionary = static_cast<CFDictionaryRef>(query.object);
        CFHolder data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("new"), 3));
        const void* keys[] = {kSecValueData};
        const void* values[] = {data.object};
        CFHolder changes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                            &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks));

        const OSStatus updated =
            SecItemUpdate(dictionary, static_cast<CFDictionaryRef>(changes.object));
        const OSStatus removed = SecItemDelete(dictionary);
        EXPECT_EQ(updated, c.update);
        EXPECT_EQ(removed, c.remove);
        // A refused call never reaches the store; one passed on is counted.
        EXPECT_EQ(MirlStorageProviderDelegations(), c.update == errSecParam ? 0u : 2u);
        // Whatever happened, the storage item underneath is untouched.
        EXPECT_EQ(readDirectly(kStorage, "Mirl").data, stored);
        EXPECT_EQ(readDirectly(kStorage, "Mirl Key").data, stored);
    }
}
