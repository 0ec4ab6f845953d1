// The platform stand-in itself: object lifetimes and equality, the
// persistent store behind the item functions, the recording alert and the
// executable path. Item calls from this program pass through the provider's
// replacements, which hand unowned services straight to the stand-in.

#include "MirlPlatformKeychain.h"
#include "StorageTestSupport.hpp"

#include <Security/Security.h>
#include <dlfcn.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace storage_test;

namespace {

CFStringRef cfString(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// Builds a generic-password query that always asks for both data and attributes, and skips any
// entry whose value is null. With data it serves as an add item, without it as a lookup, and with
// a null limit it carries no kSecMatchLimit. The caller owns the result, and the CFType callbacks
// retain every value stored in it.
CFDictionaryRef itemQuery(CFStringRef service, CFStringRef account, const void* limit,
                          CFDataRef data = nullptr) {
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const std::pair<CFStringRef, const void*> entries[] = {
        {kSecClass, kSecClassGenericPassword}, {kSecAttrService, service},
        {kSecAttrAccount, account},            {kSecMatchLimit, limit},
        {kSecReturnData, kCFBooleanTrue},      {kSecReturnAttributes, kCFBooleanTrue},
        {kSecValueData, data}};
    // For example, itemQuery(service, nullptr, kSecMatchLimitAll) leaves out the account, so the
    // query matches every account under that service.
    for (const auto& [key, value] : entries) {
        if (value != nullptr) {
            CFDictionarySetValue(query, key, value);
        }
    }
    return query;
}

}  // namespace

// Follows one CFData through several holders: its retain count is 1 when created, 2 once the
// dictionary retains it, and it stays alive after the creator's release. A separately created but
// equal key still finds it.
TEST(CFObjects, ReferenceCountsAndCollectionsRetainTheirMembers) {
    CFStringRef key = cfString("key");
    CFDataRef value = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("abc"), 3);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    const void* keys[] = {key};
    const void* values[] = {value};
    CFDictionaryRef dictionary = CFDictionaryCreate(
        kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
        &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFRelease(value);
    CFRelease(key);
    CFStringRef lookup = cfString("key");
    auto held = static_cast<CFDataRef>(CFDictionaryGetValue(dictionary, lookup));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(CFDataGetLength(held), 3);
    CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
    // The dictionary and the array each hold a reference now that the creator's own has been
    // released.
    EXPECT_EQ(CFGetRetainCount(held), 2);
    CFRelease(dictionary);
    EXPECT_EQ(CFGetRetainCount(held), 1);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), held);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), nullptr);
    CFRelease(array);
    CFRelease(lookup);
    // Constants never go away.
    CFRelease(kCFBooleanTrue);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    // The Security attribute keys are ordinary CFStrings, so the same equality and lookup code
    // handles them.
    EXPECT_EQ(CFGetTypeID(kSecClass), CFStringGetTypeID());
}

// Equality compares values: an SInt32 1 and a double 1.0 are equal, a number never equals a
// boolean, and a separately allocated true equals kCFBooleanTrue while remaining a different
// object.
TEST(CFObjects, EqualityFollowsTypeAndValue) {
    CFStringRef a = cfString("Mirl");
    CFStringRef b = cfString("Mirl");
    CFStringRef c = cfString("Mirl Key");
    int32_t one = 1;
    double oneReal = 1.0;
    CFNumberRef n1 = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &one);
    CFNumberRef n2 = CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &oneReal);
    CFBooleanRef distinct = MirlCFBooleanCreateDistinct(true);
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_FALSE(CFEqual(a, c));
    EXPECT_TRUE(CFEqual(n1, n2));
    EXPECT_FALSE(CFEqual(n1, kCFBooleanTrue));
    EXPECT_FALSE(CFEqual(a, nullptr));
    EXPECT_TRUE(CFEqual(distinct, kCFBooleanTrue));
    EXPECT_NE(static_cast<CFTypeRef>(distinct), static_cast<CFTypeRef>(kCFBooleanTrue));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
    // Five bytes hold "Mirl" plus its terminator, but "Mirl Key" needs nine, so the second copy
    // must report failure.
    char text[5];
    EXPECT_TRUE(CFStringGetCString(a, text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, "Mirl");
    EXPECT_FALSE(CFStringGetCString(c, text, sizeof text, kCFStringEncodingUTF8));
    // Invalid UTF-8 makes no string.
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "\xff", kCFStringEncodingUTF8),
              nullptr);
    // Only the created objects are released here; kCFBooleanTrue is a constant and is left out.
    for (CFTypeRef o : {static_cast<CFTypeRef>(a), static_cast<CFTypeRef>(b),
                        static_cast<CFTypeRef>(c), static_cast<CFTypeRef>(n1),
                        static_cast<CFTypeRef>(n2), static_cast<CFTypeRef>(distinct)}) {
        CFRelease(o);
    }
}

// With no explicit path, the store file goes under $HOME/Library/Keychains, and items survive
// closing and reopening the connection. HOME is changed for this test, so its old value is saved
// first and put back at the end.
TEST(KeychainStore, KeepsItemsAcrossConnectionsUnderTheHomeFolder) {
    TempDir home;
    const char* savedHome = std::getenv("HOME");
    // getenv returns null when HOME is unset, and std::string cannot be built from null, hence the
    // empty fallback.
    const std::string previousHome = savedHome == nullptr ? "" : savedHome;
    setenv("HOME", home.path().c_str(), 1);
    // Cleared so that the default path checked below is the one built from HOME.
    unsetenv("MIRL_KEYCHAIN_STORE");
    // A null path reopens the store at its default location; 1 means the store opened.
    ASSERT_EQ(MirlKeychainSetStorePath(nullptr), 1);
    char path[PATH_MAX];
    ASSERT_EQ(MirlKeychainCopyStorePath(path, sizeof path), 1);
    EXPECT_EQ(std::string(path), home.path() + "/Library/Keychains/mirl-keychain.sqlite");

    CFStringRef service = cfString("com.example.other");
    CFStringRef first = cfString("first");
    CFStringRef second = cfString("second");
    CFDataRef secret = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("s3"), 2);
    // Both adds use the same secret under different accounts.
    CFDictionaryRef addFirst = itemQuery(service, first, kSecMatchLimitOne, secret);
    CFDictionaryRef addSecond = itemQuery(service, second, kSecMatchLimitOne, secret);
    EXPECT_EQ(SecItemAdd(addFirst, nullptr), errSecSuccess);
    EXPECT_EQ(SecItemAdd(addSecond, nullptr), errSecSuccess);
    // The adds created the database file at the reported path.
    EXPECT_EQ(access(path, F_OK), 0);

    // A new connection, as in a later process, sees the same items.
    ASSERT_EQ(MirlKeychainSetStorePath(nullptr), 1);
    CFDictionaryRef all = itemQuery(service, nullptr, kSecMatchLimitAll);
    CFTypeRef result = nullptr;
    ASSERT_EQ(SecItemCopyMatching(all, &result), errSecSuccess);
    ASSERT_EQ(CFGetTypeID(result), CFArrayGetTypeID());
    auto items = static_cast<CFArrayRef>(result);
    ASSERT_EQ(CFArrayGetCount(items), 2);
    // The test expects items in the order they were added, so index 1 holds the second account.
    auto item = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, 1));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(item, kSecAttrAccount), second));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(item, kSecValueData), secret));
    CFRelease(result);

    EXPECT_EQ(SecItemDelete(addFirst), errSecSuccess);
    // Deleting again matches nothing, so it reports not found instead of succeeding quietly.
    EXPECT_EQ(SecItemDelete(addFirst), errSecItemNotFound);
    // Updating an item that no longer exists reports not found and does not create it.
    EXPECT_EQ(SecItemUpdate(addFirst, addSecond), errSecItemNotFound);
    for (CFTypeRef o : {static_cast<CFTypeRef>(service), static_cast<CFTypeRef>(first),
                        static_cast<CFTypeRef>(second), static_cast<CFTypeRef>(secret),
                        static_cast<CFTypeRef>(addFirst), static_cast<CFTypeRef>(addSecond),
                        static_cast<CFTypeRef>(all)}) {
        CFRelease(o);
    }
    MirlKeychainSetStorePath(nullptr);
    setenv("HOME", previousHome.c_str(), 1);
}

// A null query, a query with no kSecClass, and a service that is not a string are each rejected
// with errSecParam, and a failing lookup leaves the result pointer untouched.
TEST(KeychainStore, RejectsMalformedRequests) {
    TempDir home;
    ASSERT_EQ(MirlKeychainSetStorePath((home.path() + "/store.sqlite").c_str()), 1);
    CFStringRef service = cfString("com.example.other");
    int32_t number = 5;
    CFNumberRef notAString = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number);
    const void* noClassKeys[] = {kSecAttrService};
    const void* noClassValues[] = {service};
    CFDictionaryRef noClass = CFDictionaryCreate(kCFAllocatorDefault, noClassKeys, noClassValues,
                                                 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    const void* badKeys[] = {kSecClass, kSecAttrService};
    const void* badValues[] = {kSecClassGenericPassword, notAString};
    CFDictionaryRef badService = CFDictionaryCreate(kCFAllocatorDefault, badKeys, badValues, 2,
                                                    &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
    CFTypeRef result = nullptr;
    EXPECT_EQ(SecItemCopyMatching(nullptr, &result), errSecParam);
    EXPECT_EQ(SecItemCopyMatching(noClass, &result), errSecParam);
    EXPECT_EQ(SecItemCopyMatching(badService, &result), errSecParam);
    EXPECT_EQ(SecItemAdd(badService, nullptr), errSecParam);
    EXPECT_EQ(SecItemDelete(noClass), errSecParam);
    EXPECT_EQ(result, nullptr);
    for (CFTypeRef o : {static_cast<CFTypeRef>(service), static_cast<CFTypeRef>(notAString),
                        static_cast<CFTypeRef>(noClass), static_cast<CFTypeRef>(badService)}) {
        CFRelease(o);
    }
    MirlKeychainSetStorePath(nullptr);
}

TEST(KeychainStore, MatchesNamesWhole) {
    // A name with an embedded NUL is another name, never the one it starts
    // with: the store compares names with their full length.
    TempDir home;
    ASSERT_EQ(MirlKeychainSetStorePath((home.path() + "/store.sqlite").c_str()), 1);
    // CFStringCreateWithBytes takes an explicit length, so an embedded NUL stays in the string;
    // cfString would stop at it.
    const auto bytesString = [](const std::string& bytes) {
        return CFStringCreateWithBytes(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size()), kCFStringEncodingUTF8,
                                       false);
    };
    CFStringRef service = cfString("com.example.other");
    CFStringRef plain = cfString("Mirl");
    // Six bytes: "Mirl", a NUL, then "x".
    CFStringRef longer = bytesString(std::string("Mirl\0x", 6));
    CFDataRef secret = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("s"), 1);
    // A null limit leaves kSecMatchLimit out of the add queries.
    CFDictionaryRef addPlain = itemQuery(service, plain, nullptr, secret);
    CFDictionaryRef addLonger = itemQuery(service, longer, nullptr, secret);
    CFDictionaryRef findLonger = itemQuery(service, longer, kSecMatchLimitOne);
    ASSERT_EQ(SecItemAdd(addPlain, nullptr), errSecSuccess);
    CFTypeRef result = nullptr;
    EXPECT_EQ(SecItemCopyMatching(findLonger, &result), errSecItemNotFound);
    EXPECT_EQ(SecItemDelete(addLonger), errSecItemNotFound);
    EXPECT_EQ(SecItemAdd(addLonger, nullptr), errSecSuccess) << "not a duplicate";
    ASSERT_EQ(SecItemCopyMatching(findLonger, &result), errSecSuccess);
    const void* account = CFDictionaryGetValue(static_cast<CFDictionaryRef>(result),
                                               kSecAttrAccount);
    EXPECT_TRUE(CFEqual(account, longer)) << "the name comes back whole";
    EXPECT_EQ(SecItemDelete(addLonger), errSecSuccess);
    EXPECT_EQ(SecItemDelete(addPlain), errSecSuccess) << "the plain item was left alone";
    // result is released too, because the successful lookup above filled it.
    for (CFTypeRef o : {static_cast<CFTypeRef>(service), static_cast<CFTypeRef>(plain),
                        static_cast<CFTypeRef>(longer), static_cast<CFTypeRef>(secret),
                        static_cast<CFTypeRef>(addPlain), static_cast<CFTypeRef>(addLonger),
                        static_cast<CFTypeRef>(findLonger), result}) {
        CFRelease(o);
    }
    MirlKeychainSetStorePath(nullptr);
}

TEST(CFObjects, StringsWithoutACStringPointerStillCompareAndCopy) {
    CFStringRef direct = cfString("Mirl Key");
    CFStringRef indirect =
        MirlCFStringCreateWithoutCStringPtr(reinterpret_cast<const UInt8*>("Mirl Key"), 8);
    ASSERT_NE(indirect, nullptr);
    EXPECT_NE(CFStringGetCStringPtr(direct, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringGetCStringPtr(indirect, kCFStringEncodingUTF8), nullptr);
    EXPECT_TRUE(CFEqual(direct, indirect));
    char copy[16];
    ASSERT_TRUE(CFStringGetCString(indirect, copy, sizeof copy, kCFStringEncodingUTF8));
    EXPECT_STREQ(copy, "Mirl Key");
    // Invalid UTF-8 makes no string here either.
    EXPECT_EQ(MirlCFStringCreateWithoutCStringPtr(reinterpret_cast<const UInt8*>("\xff"), 1),
              nullptr);
    CFRelease(direct);
    CFRelease(indirect);
}

namespace {

// What the routing test's own functions saw.
int routedCalls = 0;
// Each routed function bumps the shared counter and returns its own code, -1001 to -1004, so the
// test can tell which function answered and how many calls were routed.
OSStatus routedCopyMatching(CFDictionaryRef, CFTypeRef* result) {
    ++routedCalls;
    if (result != nullptr) {
        *result = nullptr;
    }
    return -1001;
}
OSStatus routedAdd(CFDictionaryRef, CFTypeRef*) {
    ++routedCalls;
    return -1002;
}
OSStatus routedUpdate(CFDictionaryRef, CFDictionaryRef) {
    ++routedCalls;
    return -1003;
}
OSStatus routedRemove(CFDictionaryRef) {
    ++routedCalls;
    return -1004;
}

// Takes the routing and reports the first thing that is not as it should be,
// or nothing. The routing lasts for the process, so it runs in a child.
std::string routeAndCheck(const std::string& storePath) {
    using CopyMatching = OSStatus (*)(CFDictionaryRef, CFTypeRef*);
    using Add = OSStatus (*)(CFDictionaryRef, CFTypeRef*);
    using Update = OSStatus (*)(CFDictionaryRef, CFDictionaryRef);
    using Delete = OSStatus (*)(CFDictionaryRef);
    // The keychain library's own exported functions, as an image bound to
    // it directly calls them.
    void* keychain = dlopen("libmirl-keychain.so", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only if the library is already in the process; it never loads
    // it.
    if (keychain == nullptr) {
        return "keychain library not loaded";
    }
    auto copyMatching = reinterpret_cast<CopyMatching>(dlsym(keychain, "SecItemCopyMatching"));
    auto add = reinterpret_cast<Add>(dlsym(keychain, "SecItemAdd"));
    auto update = reinterpret_cast<Update>(dlsym(keychain, "SecItemUpdate"));
    auto remove = reinterpret_cast<Delete>(dlsym(keychain, "SecItemDelete"));
    // The store is chosen before any item call, so the adds below go to this file.
    if (MirlKeychainSetStorePath(storePath.c_str()) != 1) {
        return "store";
    }
    CFStringRef service = cfString("com.example.routed");
    CFStringRef account = cfString("someone");
    CFDataRef secret = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("s"), 1);
    CFDictionaryRef item = itemQuery(service, account, nullptr, secret);
    CFDictionaryRef find = itemQuery(service, account, kSecMatchLimitOne);

    // Fields in order: copyMatching, add, update, remove.
    MirlKeychainItemFunctions routes{routedCopyMatching, routedAdd, routedUpdate, routedRemove};
    MirlKeychainItemFunctions incomplete = routes;
    incomplete.remove = nullptr;
    MirlKeychainItemFunctions store{};
    // Each call returns 0: the first has no out struct, the second has no routes, and the third
    // has a null remove.
    if (MirlKeychainRouteItemFunctions(nullptr, &store) != 0 ||
        MirlKeychainRouteItemFunctions(&routes, nullptr) != 0 ||
        MirlKeychainRouteItemFunctions(&incomplete, &store) != 0) {
        return "a null argument or function was accepted";
    }
    // Before routing, the exported add reaches the store and leaves this item there, which is why
    // store.add later reports errSecDuplicateItem.
    if (add(item, nullptr) != errSecSuccess || routedCalls != 0) {
        return "calls were routed before the routing was taken";
    }
    // On success the call returns 1 and fills store with functions that reach the store directly.
    if (MirlKeychainRouteItemFunctions(&routes, &store) != 1) {
        return "the routing was not taken";
    }
    MirlKeychainItemFunctions second{};
    // A second routing returns 0 and leaves its out struct zeroed.
    if (MirlKeychainRouteItemFunctions(&routes, &second) != 0 || second.copyMatching != nullptr) {
        return "the routing was taken twice";
    }
    CFTypeRef result = nullptr;
    // After routing, each exported function returns its routed code, and four calls bring the
    // counter to 4. The handed-back functions below then leave it unchanged, and update fails once
    // remove has taken the item.
    if (copyMatching(find, &result) != -1001 || add(item, nullptr) != -1002 ||
        update(find, item) != -1003 || remove(find) != -1004 || routedCalls != 4) {
        return "the exported functions were not routed";
    }
    // The functions handed back reach the store, past the routing.
    if (store.add(item, nullptr) != errSecDuplicateItem ||
        store.copyMatching(find, &result) != errSecSuccess || result == nullptr ||
        store.remove(find) != errSecSuccess || store.update(find, item) != errSecItemNotFound ||
        routedCalls != 4) {
        return "the store functions do not reach the store";
    }
    // result was filled by store.copyMatching.
    CFRelease(result);
    return "";
}

}  // namespace

// EXPECT_EXIT runs the block in a child process; "^$" requires empty stderr, so any problem string
// fails the test. std::_Exit ends the child without running atexit handlers.
TEST(KeychainItemRouting, RoutesEveryExportedItemFunctionOnceAndHandsBackTheStore) {
    TempDir home;
    const std::string storePath = home.path() + "/store.sqlite";
    EXPECT_EXIT(
        {
            const std::string problem = routeAndCheck(storePath);
            std::fprintf(stderr, "%s", problem.c_str());
            std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// MIRL_ALERT_ANSWERS supplies responses in order: the first alert takes alternate and the second
// takes default. The third passes no response pointer and is recorded with response=none.
TEST(UserNotificationAlert, IsRecordedAndAnsweredInTurn) {
    TempDir folder;
    const std::string record = folder.path() + "/alerts";
    setenv("MIRL_ALERT_RECORD", record.c_str(), 1);
    setenv("MIRL_ALERT_ANSWERS", "alternate,default", 1);
    CFStringRef header = cfString("Title");
    CFStringRef message = cfString("Line one\n\nLine \\two");
    CFStringRef quit = cfString("Quit");
    CFStringRef details = cfString("Details");
    // 99 matches no response constant, so the checks below prove that the calls wrote them.
    CFOptionFlags first = 99;
    CFOptionFlags second = 99;
    // The stop alert level is 0 in Core Foundation, hence flags=0 in the record.
    CFUserNotificationDisplayAlert(0, kCFUserNotificationStopAlertLevel, nullptr, nullptr,
                                   nullptr, header, message, quit, details, nullptr, &first);
    CFUserNotificationDisplayAlert(0, 0, nullptr, nullptr, nullptr, header, message, quit,
                                   nullptr, nullptr, &second);
    CFUserNotificationDisplayAlert(0, 0, nullptr, nullptr, nullptr, header, message, quit,
                                   nullptr, nullptr, nullptr);
    // Unset before the checks, so a failing assertion cannot leave later tests recording alerts.
    unsetenv("MIRL_ALERT_RECORD");
    unsetenv("MIRL_ALERT_ANSWERS");
    EXPECT_EQ(first, static_cast<CFOptionFlags>(kCFUserNotificationAlternateResponse));
    EXPECT_EQ(second, static_cast<CFOptionFlags>(kCFUserNotificationDefaultResponse));
    const std::string shown = readFile(record);
    // The record escapes newlines as \n and backslashes as \\, and writes a missing button as its
    // name followed by @.
    EXPECT_NE(shown.find("alert\ntimeout=0.000000\nflags=0\nheader=Title\n"
                         "message=Line one\\n\\nLine \\\\two\ndefault=Quit\nalternate=Details\n"
                         "other@\nresponse=wanted\nanswer=1\nend\n"),
              std::string::npos)
        << shown;
    // The third alert had no alternate button and no response pointer.
    EXPECT_NE(shown.find("alternate@\nother@\nresponse=none\nanswer=0\nend\n"),
              std::string::npos);
    for (CFTypeRef o : {static_cast<CFTypeRef>(header), static_cast<CFTypeRef>(message),
                        static_cast<CFTypeRef>(quit), static_cast<CFTypeRef>(details)}) {
        CFRelease(o);
    }
}

TEST(ExecutablePath, NamesThisProgramAndReportsTheSizeNeeded) {
    char expected[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it.
    const ssize_t length = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(length, 0);
    expected[length] = '\0';
    char path[PATH_MAX];
    uint32_t size = sizeof path;
    ASSERT_EQ(_NSGetExecutablePath(path, &size), 0);
    EXPECT_STREQ(path, expected);
    char tiny[4];
    uint32_t tinySize = sizeof tiny;
    EXPECT_EQ(_NSGetExecutablePath(tiny, &tinySize), -1);
    // For example, a 20-byte path reports 21.
    EXPECT_EQ(tinySize, static_cast<uint32_t>(length) + 1);
}
