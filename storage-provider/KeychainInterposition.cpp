// Takes over the keychain item functions for every other image in the
// process. The provider exports functions under the item functions' own
// names and is loaded ahead of the keychain library, so the loader binds
// every other image's calls here; the originals are reached with
// dlsym(RTLD_NEXT, ...). An image that binds to the keychain library
// directly (RTLD_DEEPBIND, or a lookup by handle) skips that order, so the
// start also takes the keychain library's routing of its exported item
// functions; from then on the originals are the store functions that routing
// hands back, since the exported ones lead here again.
//
// Reads of the provider's own services are answered from memory without a
// lock: the key slots are written once, by the caller that wins the move to
// "initialising", and published by the release store of "ready". Readers
// touch them only after an acquire load has seen "ready".

#include "MirlStorageProvider.hpp"
#include "MirlStorageSelftest.hpp"
#include "ProviderInternal.hpp"
#include "ProviderState.hpp"

#include <MirlPlatformKeychain.h>
#include <Security/Security.h>
#include <dlfcn.h>

#include <cstring>

namespace mirl::storage::provider {

std::atomic<int32_t> state{kNotStarted};
PasswordSlot passwords[2];
std::atomic<uint64_t> account_reads[2];
std::atomic<uint64_t> reads{0};
std::atomic<uint64_t> delegations{0};
std::atomic<uint64_t> preinit_reads{0};

}  // namespace mirl::storage::provider

namespace {

using namespace mirl::storage::provider;
using mirl::storage::kSelftestAccount;
using mirl::storage::kSelftestMarkerLength;
using mirl::storage::kSelftestMarkerText;
using mirl::storage::kSelftestService;

constexpr const char kStorageService[] = "Mirl Safe Storage";

// Room for the longest name compared below when a string has no C-string
// pointer of its own. Every such name is ASCII.
constexpr size_t kNameBufferSize = 128;
static_assert(sizeof kStorageService <= kNameBufferSize);
static_assert(sizeof mirl::storage::kSelftestService <= kNameBufferSize);

// The keychain library's store functions, handed over when the start took
// its routing, and whether that has happened. They are written before the
// keychain library routes any call here and before `routed` is set.
MirlKeychainItemFunctions store{};
std::atomic<bool> routed{false};

// One entry of the interposition table: the replacement and the function it
// replaces, found by name on first use. The cached pointer is only ever set
// to the same value, so a relaxed atomic is enough. Once the routing is taken
// the name leads back here, and the store function is used instead.
struct Interposition {
    const void* replacement;
    const char* replaced;
    std::atomic<void*> original;

    template <typename F>
    F real(F MirlKeychainItemFunctions::*routedOriginal) {
        if (routed.load(std::memory_order_acquire)) {
            return store.*routedOriginal;
        }
        void* found = original.load(std::memory_order_relaxed);
        if (found == nullptr) {
            found = dlsym(RTLD_NEXT, replaced);
            original.store(found, std::memory_order_relaxed);
        }
        return reinterpret_cast<F>(found);
    }
};

OSStatus copy_matching(CFDictionaryRef query, CFTypeRef* result);
OSStatus add(CFDictionaryRef attributes, CFTypeRef* result);
OSStatus update(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
OSStatus remove_item(CFDictionaryRef query);

Interposition mirl_interpose_SecItemCopyMatching{
    reinterpret_cast<const void*>(&copy_matching), "SecItemCopyMatching", {nullptr}};
Interposition mirl_interpose_SecItemAdd{reinterpret_cast<const void*>(&add), "SecItemAdd",
                                        {nullptr}};
Interposition mirl_interpose_SecItemUpdate{reinterpret_cast<const void*>(&update),
                                           "SecItemUpdate", {nullptr}};
Interposition mirl_interpose_SecItemDelete{reinterpret_cast<const void*>(&remove_item),
                                           "SecItemDelete", {nullptr}};

// True when value is a string equal to the ASCII name expected, all of it:
// a C-string comparison alone stops at an embedded NUL, so the lengths must
// agree too (for ASCII, UTF-16 units and bytes are the same count). A string
// without a C-string pointer of its own is copied into a fixed buffer rather
// than taken as different, which would pass an owned query to the real
// keychain.
bool string_equals(const void* value, const char* expected) {
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) {
        return false;
    }
    const auto string = static_cast<CFStringRef>(value);
    if (CFStringGetLength(string) != static_cast<CFIndex>(std::strlen(expected))) {
        return false;
    }
    const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
    char copy[kNameBufferSize];
    if (text == nullptr) {
        if (!CFStringGetCString(string, copy, sizeof copy, kCFStringEncodingUTF8)) {
            return false;
        }
        text = copy;
    }
    return std::strcmp(text, expected) == 0;
}

bool string_equals(const void* value, CFStringRef expected) {
    return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID() &&
           CFEqual(value, expected);
}

int account_index(const void* account);

bool owned(CFDictionaryRef dictionary) {
    if (dictionary == nullptr || CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) {
        return false;
    }
    const void* service = CFDictionaryGetValue(dictionary, kSecAttrService);
    return string_equals(service, kStorageService) || string_equals(service, kSelftestService);
}

// An update or deletion of generic passwords that names no service matches
// by account alone, so it reaches the storage item too unless its account
// rules that out: a missing account, or one of the provider's, may match.
bool may_match_owned_item(CFDictionaryRef query) {
    if (query == nullptr || CFGetTypeID(query) != CFDictionaryGetTypeID() ||
        !string_equals(CFDictionaryGetValue(query, kSecClass), kSecClassGenericPassword)) {
        return false;
    }
    const void* service = CFDictionaryGetValue(query, kSecAttrService);
    if (service != nullptr && CFGetTypeID(service) == CFStringGetTypeID()) {
        return false;
    }
    const void* account = CFDictionaryGetValue(query, kSecAttrAccount);
    return account == nullptr || account_index(account) >= 0;
}

bool valid_query(CFDictionaryRef query) {
    const CFIndex count = CFDictionaryGetCount(query);
    const void* authenticationUI = CFDictionaryGetValue(query, kSecUseAuthenticationUI);
    const bool shapeFits = authenticationUI == nullptr
                               ? count == 6
                               : count == 7 && CFEqual(authenticationUI,
                                                       kSecUseAuthenticationUIFail);
    return shapeFits &&
           string_equals(CFDictionaryGetValue(query, kSecClass), kSecClassGenericPassword) &&
           string_equals(CFDictionaryGetValue(query, kSecMatchLimit), kSecMatchLimitOne) &&
           CFDictionaryGetValue(query, kSecReturnData) == kCFBooleanTrue &&
           CFDictionaryGetValue(query, kSecReturnAttributes) == kCFBooleanTrue;
}

int account_index(const void* account) {
    if (string_equals(account, mirl::storage::accounts[0])) {
        return 0;
    }
    if (string_equals(account, mirl::storage::accounts[1])) {
        return 1;
    }
    return -1;
}

OSStatus read_owned(CFDictionaryRef query, CFTypeRef* result) {
    if (result != nullptr) {
        *result = nullptr;
    }
    const int32_t current = state.load(std::memory_order_acquire);
    const void* service = CFDictionaryGetValue(query, kSecAttrService);
    const bool selftest = string_equals(service, kSelftestService);
    if (current == kPending && !selftest) {
        return errSecNotAvailable;
    }
    if (current != kReady && current != kPending) {
        preinit_reads.fetch_add(1, std::memory_order_relaxed);
        return errSecNotAvailable;
    }
    if (!valid_query(query)) {
        return errSecParam;
    }
    const void* account = CFDictionaryGetValue(query, kSecAttrAccount);
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    if (selftest) {
        if (!string_equals(account, kSelftestAccount)) {
            return errSecParam;
        }
        bytes = reinterpret_cast<const unsigned char*>(kSelftestMarkerText);
        length = kSelftestMarkerLength;
    } else {
        const int slot = account_index(account);
        if (slot < 0) {
            return errSecParam;
        }
        account_reads[slot].fetch_add(1, std::memory_order_relaxed);
        if (!passwords[slot].present) {
            return errSecNotAvailable;
        }
        bytes = passwords[slot].bytes;
        length = passwords[slot].length;
    }
    reads.fetch_add(1, std::memory_order_relaxed);
    if (result == nullptr) {
        return errSecSuccess;
    }
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes, static_cast<CFIndex>(length));
    if (data == nullptr) {
        return errSecAllocate;
    }
    const void* keys[] = {kSecClass, kSecAttrService, kSecAttrAccount, kSecValueData};
    const void* values[] = {kSecClassGenericPassword, service, account, data};
    CFDictionaryRef answer =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CFRelease(data);
    if (answer == nullptr) {
        return errSecAllocate;
    }
    *result = answer;
    return errSecSuccess;
}

OSStatus copy_matching(CFDictionaryRef query, CFTypeRef* result) {
    if (owned(query)) {
        return read_owned(query, result);
    }
    delegations.fetch_add(1, std::memory_order_relaxed);
    auto real = mirl_interpose_SecItemCopyMatching.real(&MirlKeychainItemFunctions::copyMatching);
    return real == nullptr ? errSecNotAvailable : real(query, result);
}

OSStatus add(CFDictionaryRef attributes, CFTypeRef* result) {
    if (owned(attributes)) {
        if (result != nullptr) {
            *result = nullptr;
        }
        return errSecParam;
    }
    delegations.fetch_add(1, std::memory_order_relaxed);
    auto real = mirl_interpose_SecItemAdd.real(&MirlKeychainItemFunctions::add);
    return real == nullptr ? errSecNotAvailable : real(attributes, result);
}

OSStatus update(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
    if (owned(query) || owned(attributesToUpdate) || may_match_owned_item(query)) {
        return errSecParam;
    }
    delegations.fetch_add(1, std::memory_order_relaxed);
    auto real = mirl_interpose_SecItemUpdate.real(&MirlKeychainItemFunctions::update);
    return real == nullptr ? errSecNotAvailable : real(query, attributesToUpdate);
}

OSStatus remove_item(CFDictionaryRef query) {
    if (owned(query) || may_match_owned_item(query)) {
        return errSecParam;
    }
    delegations.fetch_add(1, std::memory_order_relaxed);
    auto real = mirl_interpose_SecItemDelete.real(&MirlKeychainItemFunctions::remove);
    return real == nullptr ? errSecNotAvailable : real(query);
}

bool acceptableEntry(const MirlStoragePassword& entry) {
    return entry.account != nullptr &&
           (std::strcmp(entry.account, mirl::storage::accounts[0]) == 0 ||
            std::strcmp(entry.account, mirl::storage::accounts[1]) == 0) &&
           entry.bytes != nullptr && entry.length >= 1 &&
           entry.length <= mirl::storage::kMaxKeyLength;
}

}  // namespace

namespace mirl::storage {

bool routeEveryImage() {
    const MirlKeychainItemFunctions replacements{copy_matching, add, update, remove_item};
    if (MirlKeychainRouteItemFunctions(&replacements, &store) != 1) {
        return false;
    }
    routed.store(true, std::memory_order_release);
    return true;
}

}  // namespace mirl::storage

// The entry points other images bind to. Each forwards to its replacement in
// the table above.
extern "C" {

MIRL_STORAGE_EXPORT OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
    return copy_matching(query, result);
}

MIRL_STORAGE_EXPORT OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result) {
    return add(attributes, result);
}

MIRL_STORAGE_EXPORT OSStatus SecItemUpdate(CFDictionaryRef query,
                                           CFDictionaryRef attributesToUpdate) {
    return update(query, attributesToUpdate);
}

MIRL_STORAGE_EXPORT OSStatus SecItemDelete(CFDictionaryRef query) { return remove_item(query); }

int32_t MirlStorageProviderInitialize(const MirlStoragePassword* entries, size_t count) {
    if (entries == nullptr || (count != 1 && count != 2)) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!acceptableEntry(entries[i])) {
            return 0;
        }
        for (size_t earlier = 0; earlier < i; ++earlier) {
            if (std::strcmp(entries[earlier].account, entries[i].account) == 0) {
                return 0;
            }
        }
    }
    int32_t expected = kNotStarted;
    if (!state.compare_exchange_strong(expected, kInitialising, std::memory_order_acq_rel)) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t slot = std::strcmp(entries[i].account, mirl::storage::accounts[0]) == 0 ? 0 : 1;
        std::memcpy(passwords[slot].bytes, entries[i].bytes, entries[i].length);
        passwords[slot].length = entries[i].length;
        passwords[slot].present = true;
    }
    state.store(kReady, std::memory_order_release);
    return 1;
}

int32_t MirlStorageProviderMarkPending(void) {
    int32_t expected = kNotStarted;
    return state.compare_exchange_strong(expected, kPending, std::memory_order_acq_rel) ? 1 : 0;
}

int32_t MirlStorageProviderReady(void) {
    return state.load(std::memory_order_acquire) == kReady ? 1 : 0;
}

int32_t MirlStorageProviderPending(void) {
    return state.load(std::memory_order_acquire) == kPending ? 1 : 0;
}

uint64_t MirlStorageProviderOwnedReads(void) { return reads.load(std::memory_order_relaxed); }

uint64_t MirlStorageProviderDelegations(void) {
    return delegations.load(std::memory_order_relaxed);
}

uint64_t MirlStorageProviderPreinitReads(void) {
    return preinit_reads.load(std::memory_order_relaxed);
}

uint64_t MirlStorageProviderAccountReads(uint64_t slot) {
    return slot > 1 ? 0 : account_reads[slot].load(std::memory_order_relaxed);
}

}  // extern "C"
