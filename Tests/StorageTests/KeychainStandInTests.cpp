// The platform stand-in itself: object lifetimes and equality, the
// persistent store behind the item functions, the recording alert and the
// executable path. Item calls from this program pass through the provider's
// replacements, which hand unowned services straight to the stand-in.

#include "MirlPlatformKeychain.h"
#include "StorageTestSupport.hpp"

#include <Security/Security.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

using namespace storage_test;

namespace {

CFStringRef cfString(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

CFDictionaryRef itemQuery(CFStringRef service, CFStringRef account, const void* limit,
                          CFDataRef data = nullptr) {
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const std::pair<CFStringRef, const void*> entries[] = {
        {kSecClass, kSecClassGenericPassword}, {kSecAttrService, service},
        {kSecAttrAccount, account},            {kSecMatchLimit, limit},
        {kSecReturnData, kCFBooleanTrue},      {kSecReturnAttributes, kCFBooleanTrue},
        {kSecValueData, data}};
    for (const auto& [key, value] : entries) {
        if (value != nullptr) {
            CFDictionarySetValue(query, key, value);
        }
    }
    return query;
}

}  // namespace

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
    EXPECT_EQ(CFGetTypeID(kSecClass), CFStringGetTypeID());
}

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
    char text[5];
    EXPECT_TRUE(CFStringGetCString(a, text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, "Mirl");
    EXPECT_FALSE(CFStringGetCString(c, text, sizeof text, kCFStringEncodingUTF8));
    // Invalid UTF-8 makes no string.
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "\xff", kCFStringEncodingUTF8),
              nullptr);
    for (CFTypeRef o : {static_cast<CFTypeRef>(a), static_cast<CFTypeRef>(b),
                        static_cast<CFTypeRef>(c), static_cast<CFTypeRef>(n1),
                        static_cast<CFTypeRef>(n2), static_cast<CFTypeRef>(distinct)}) {
        CFRelease(o);
    }
}

TEST(KeychainStore, KeepsItemsAcrossConnectionsUnderTheHomeFolder) {
    TempDir home;
    const char* savedHome = std::getenv("HOME");
    const std::string previousHome = savedHome == nullptr ? "" : savedHome;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("MIRL_KEYCHAIN_STORE");
    ASSERT_EQ(MirlKeychainSetStorePath(nullptr), 1);
    char path[PATH_MAX];
    ASSERT_EQ(MirlKeychainCopyStorePath(path, sizeof path), 1);
    EXPECT_EQ(std::string(path), home.path() + "/Library/Keychains/mirl-keychain.sqlite");

    CFStringRef service = cfString("com.example.other");
    CFStringRef first = cfString("first");
    CFStringRef second = cfString("second");
    CFDataRef secret = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("s3"), 2);
    CFDictionaryRef addFirst = itemQuery(service, first, kSecMatchLimitOne, secret);
    CFDictionaryRef addSecond = itemQuery(service, second, kSecMatchLimitOne, secret);
    EXPECT_EQ(SecItemAdd(addFirst, nullptr), errSecSuccess);
    EXPECT_EQ(SecItemAdd(addSecond, nullptr), errSecSuccess);
    EXPECT_EQ(access(path, F_OK), 0);

    // A new connection, as in a later process, sees the same items.
    ASSERT_EQ(MirlKeychainSetStorePath(nullptr), 1);
    CFDictionaryRef all = itemQuery(service, nullptr, kSecMatchLimitAll);
    CFTypeRef result = nullptr;
    ASSERT_EQ(SecItemCopyMatching(all, &result), errSecSuccess);
    ASSERT_EQ(CFGetTypeID(result), CFArrayGetTypeID());
    auto items = static_cast<CFArrayRef>(result);
    ASSERT_EQ(CFArrayGetCount(items), 2);
    auto item = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, 1));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(item, kSecAttrAccount), second));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(item, kSecValueData), secret));
    CFRelease(result);

    EXPECT_EQ(SecItemDelete(addFirst), errSecSuccess);
    EXPECT_EQ(SecItemDelete(addFirst), errSecItemNotFound);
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

TEST(UserNotificationAlert, IsRecordedAndAnsweredInTurn) {
    TempDir folder;
    const std::string record = folder.path() + "/alerts";
    setenv("MIRL_ALERT_RECORD", record.c_str(), 1);
    setenv("MIRL_ALERT_ANSWERS", "alternate,default", 1);
    CFStringRef header = cfString("Title");
    CFStringRef message = cfString("Line one\n\nLine \\two");
    CFStringRef quit = cfString("Quit");
    CFStringRef details = cfString("Details");
    CFOptionFlags first = 99;
    CFOptionFlags second = 99;
    CFUserNotificationDisplayAlert(0, kCFUserNotificationStopAlertLevel, nullptr, nullptr,
                                   nullptr, header, message, quit, details, nullptr, &first);
    CFUserNotificationDisplayAlert(0, 0, nullptr, nullptr, nullptr, header, message, quit,
                                   nullptr, nullptr, &second);
    CFUserNotificationDisplayAlert(0, 0, nullptr, nullptr, nullptr, header, message, quit,
                                   nullptr, nullptr, nullptr);
    unsetenv("MIRL_ALERT_RECORD");
    unsetenv("MIRL_ALERT_ANSWERS");
    EXPECT_EQ(first, static_cast<CFOptionFlags>(kCFUserNotificationAlternateResponse));
    EXPECT_EQ(second, static_cast<CFOptionFlags>(kCFUserNotificationDefaultResponse));
    const std::string shown = readFile(record);
    EXPECT_NE(shown.find("alert\ntimeout=0.000000\nflags=0\nheader=Title\n"
                         "message=Line one\\n\\nLine \\\\two\ndefault=Quit\nalternate=Details\n"
                         "other@\nresponse=wanted\nanswer=1\nend\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("alternate@\nother@\nresponse=none\nanswer=0\nend\n"),
              std::string::npos);
    for (CFTypeRef o : {static_cast<CFTypeRef>(header), static_cast<CFTypeRef>(message),
                        static_cast<CFTypeRef>(quit), static_cast<CFTypeRef>(details)}) {
        CFRelease(o);
    }
}

TEST(ExecutablePath, NamesThisProgramAndReportsTheSizeNeeded) {
    char expected[PATH_MAX];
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
    EXPECT_EQ(tinySize, static_cast<uint32_t>(length) + 1);
}
