// The keychain item functions of the stand-in: translate CoreFoundation
// queries to the SQLite store and back. Only generic passwords are kept; the
// other classes answer errSecUnimplemented.
//
// The exported functions are thin entry points over file-local ones, so that
// nothing inside this library calls an exported item function and so no
// interposing library can see the stand-in calling itself.
//
// The entry points can be routed, once per process, to another library's
// functions (MirlKeychainRouteItemFunctions). That is how the storage
// provider's replacement reaches images that bind to this library directly,
// as the Mac's interposition reaches every image.

#include <Security/Security.h>

#include "CFObjects.hpp"
#include "EntryPoints.hpp"
#include "KeychainStore.hpp"

#include <MirlPlatformKeychain.h>

#include <atomic>
#include <new>

using mirl::keychain::guarded;

extern "C" {
// Keys and values recognised in query and attribute dictionaries. Lookups and comparisons go by CF
// equality, so a caller's own string with the same text also matches.
const CFStringRef kSecClass = mirl::cf::immortalString("item-class");
const CFStringRef kSecClassGenericPassword = mirl::cf::immortalString("generic-password");
const CFStringRef kSecClassInternetPassword = mirl::cf::immortalString("internet-password");
const CFStringRef kSecAttrService = mirl::cf::immortalString("service");
const CFStringRef kSecAttrAccount = mirl::cf::immortalString("account");
const CFStringRef kSecAttrAccessGroup = mirl::cf::immortalString("access-group");
const CFStringRef kSecMatchLimit = mirl::cf::immortalString("match-limit");
const CFStringRef kSecMatchLimitOne = mirl::cf::immortalString("match-one");
const CFStringRef kSecMatchLimitAll = mirl::cf::immortalString("match-all");
const CFStringRef kSecReturnData = mirl::cf::immortalString("return-data");
const CFStringRef kSecReturnAttributes = mirl::cf::immortalString("return-attributes");
const CFStringRef kSecValueData = mirl::cf::immortalString("value-data");
const CFStringRef kSecUseAuthenticationUI = mirl::cf::immortalString("authentication-ui");
const CFStringRef kSecUseAuthenticationUIAllow = mirl::cf::immortalString("authentication-ui-allow");
const CFStringRef kSecUseAuthenticationUIFail = mirl::cf::immortalString("authentication-ui-fail");
const CFStringRef kSecUseAuthenticationUISkip = mirl::cf::immortalString("authentication-ui-skip");
}

namespace {

using mirl::keychain::ItemChanges;
using mirl::keychain::ItemFilter;
using mirl::keychain::ItemRecord;

// A null value counts as not a dictionary, so a null query gives errSecParam.
bool isDictionary(CFTypeRef value) {
    return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID();
}

// Reads an optional string attribute. False when present but not a string.
bool optionalString(CFDictionaryRef dictionary, CFStringRef key, std::optional<std::string>& out) {
    // An absent key leaves out as it was and still succeeds.
    const void* value = CFDictionaryGetValue(dictionary, key);
    if (value == nullptr) {
        return true;
    }
    // A value that stringBytes does not read as a string gives null here.
    const std::string* text = mirl::cf::stringBytes(value);
    if (text == nullptr) {
        return false;
    }
    out = *text;
    return true;
}

// Reads kSecValueData, which must be CFData when present. The bytes are copied into out, so out
// stays usable after the dictionary is released.
bool optionalData(CFDictionaryRef dictionary, std::optional<std::vector<uint8_t>>& out) {
    const void* value = CFDictionaryGetValue(dictionary, kSecValueData);
    if (value == nullptr) {
        return true;
    }
    if (CFGetTypeID(value) != CFDataGetTypeID()) {
        return false;
    }
    const auto* bytes = CFDataGetBytePtr(static_cast<CFDataRef>(value));
    out.emplace(bytes, bytes + CFDataGetLength(static_cast<CFDataRef>(value)));
    return true;
}

// Absence means false. Any type other than CFBoolean, such as a CFNumber 1, is a parameter error
// rather than true.
bool flag(CFDictionaryRef dictionary, CFStringRef key, bool& out) {
    const void* value = CFDictionaryGetValue(dictionary, key);
    if (value == nullptr) {
        out = false;
        return true;
    }
    if (CFGetTypeID(value) != CFBooleanGetTypeID()) {
        return false;
    }
    out = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    return true;
}

// The class must be named; only generic passwords live in this store.
OSStatus itemClass(CFDictionaryRef dictionary, std::string& out) {
    // The class is read twice. First it must be a string at all, or the result is errSecParam.
    // Then it is compared by CF equality with the generic password class, so
    // kSecClassInternetPassword and every other class give errSecUnimplemented.
    const std::string* name = mirl::cf::stringBytes(CFDictionaryGetValue(dictionary, kSecClass));
    if (name == nullptr) {
        return errSecParam;
    }
    if (!CFEqual(CFDictionaryGetValue(dictionary, kSecClass), kSecClassGenericPassword)) {
        return errSecUnimplemented;
    }
    // The store keys items by its own class code, not by the CF constant's text.
    out = mirl::keychain::kGenericPasswordClass;
    return errSecSuccess;
}

// Shared by all four operations. It checks the dictionary, then the class, then service and
// account, and returns the first failing status.
OSStatus readFilter(CFDictionaryRef query, ItemFilter& filter) {
    if (!isDictionary(query)) {
        return errSecParam;
    }
    if (const OSStatus status = itemClass(query, filter.itemClass); status != errSecSuccess) {
        return status;
    }
    if (!optionalString(query, kSecAttrService, filter.service) ||
        !optionalString(query, kSecAttrAccount, filter.account)) {
        return errSecParam;
    }
    return errSecSuccess;
}

CFTypeRef makeData(const std::vector<uint8_t>& bytes) {
    return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

// One result: the data alone, or a dictionary of the attributes with the data
// when both were asked for. Null when allocation fails.
CFTypeRef makeResult(const ItemRecord& record, bool returnData, bool returnAttributes) {
    // Without attributes the caller must have asked for data, since copyMatching returns early
    // when both flags are false, so the bare CFData is the result.
    if (!returnAttributes) {
        return makeData(record.data);
    }
    // Capacity 4 covers class, service, account and data.
    CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef service = CFStringCreateWithBytes(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(record.service.data()),
        static_cast<CFIndex>(record.service.size()), kCFStringEncodingUTF8, false);
    CFStringRef account = CFStringCreateWithBytes(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(record.account.data()),
        static_cast<CFIndex>(record.account.size()), kCFStringEncodingUTF8, false);
    // All pieces are created first and checked together. The dictionary is filled only when every
    // needed piece exists.
    CFTypeRef data = returnData ? makeData(record.data) : nullptr;
    const bool made = attributes != nullptr && service != nullptr && account != nullptr &&
                      (!returnData || data != nullptr);
    if (made) {
        CFDictionarySetValue(attributes, kSecClass, kSecClassGenericPassword);
        CFDictionarySetValue(attributes, kSecAttrService, service);
        CFDictionarySetValue(attributes, kSecAttrAccount, account);
        if (data != nullptr) {
            CFDictionarySetValue(attributes, kSecValueData, data);
        }
    }
    // The dictionary's value callbacks hold their own references, so the local ones are dropped on
    // both paths.
    for (CFTypeRef object : {static_cast<CFTypeRef>(service), static_cast<CFTypeRef>(account), data}) {
        if (object != nullptr) {
            CFRelease(object);
        }
    }
    // When the dictionary itself could not be made, attributes is null and is returned as the
    // failure.
    if (!made && attributes != nullptr) {
        CFRelease(attributes);
        return nullptr;
    }
    return attributes;
}

// Runs a query in order: filter, match limit, return flags, store lookup. It then builds one
// result, or an array of results when all matches were asked for.
OSStatus copyMatching(CFDictionaryRef query, CFTypeRef* result) {
    // Cleared first so every failure leaves the result pointer null.
    if (result != nullptr) {
        *result = nullptr;
    }
    ItemFilter filter;
    if (const OSStatus status = readFilter(query, filter); status != errSecSuccess) {
        return status;
    }
    bool all = false;
    const void* limit = CFDictionaryGetValue(query, kSecMatchLimit);
    // No limit means one item. Only the all and one constants are accepted; anything else is
    // errSecParam.
    if (limit != nullptr) {
        if (CFEqual(limit, kSecMatchLimitAll)) {
            all = true;
        } else if (!CFEqual(limit, kSecMatchLimitOne)) {
            return errSecParam;
        }
    }
    bool returnData = false;
    bool returnAttributes = false;
    if (!flag(query, kSecReturnData, returnData) ||
        !flag(query, kSecReturnAttributes, returnAttributes)) {
        return errSecParam;
    }
    std::vector<ItemRecord> found;
    // Not-found and store failures pass through unchanged before any result is built.
    if (const OSStatus status = mirl::keychain::findItems(filter, all, found);
        status != errSecSuccess) {
        return status;
    }
    // With no result pointer, or nothing asked to be returned, a successful match serves only as a
    // presence check.
    if (result == nullptr || (!returnData && !returnAttributes)) {
        return errSecSuccess;
    }
    // In match-one mode only the first found record is turned into a result.
    if (!all) {
        *result = makeResult(found.front(), returnData, returnAttributes);
        return *result == nullptr ? errSecAllocate : errSecSuccess;
    }
    // found.size() is only a capacity hint. One failed result discards the whole array, so a
    // partial list is never handed out.
    CFMutableArrayRef items =
        CFArrayCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(found.size()),
                             &kCFTypeArrayCallBacks);
    if (items == nullptr) {
        return errSecAllocate;
    }
    for (const ItemRecord& record : found) {
        CFTypeRef item = makeResult(record, returnData, returnAttributes);
        if (item == nullptr) {
            CFRelease(items);
            return errSecAllocate;
        }
        CFArrayAppendValue(items, item);
        // The array holds its own reference to the appended item.
        CFRelease(item);
    }
    *result = items;
    return errSecSuccess;
}

// Missing service or account becomes an empty string and missing data an empty secret. With
// kSecReturnData set, the stored bytes come back as new CFData.
OSStatus add(CFDictionaryRef attributes, CFTypeRef* result) {
    if (result != nullptr) {
        *result = nullptr;
    }
    ItemFilter filter;
    if (const OSStatus status = readFilter(attributes, filter); status != errSecSuccess) {
        return status;
    }
    std::optional<std::vector<uint8_t>> data;
    bool returnData = false;
    if (!optionalData(attributes, data) || !flag(attributes, kSecReturnData, returnData)) {
        return errSecParam;
    }
    // For example, a dictionary with only the class and service "mail" adds the record ("genp",
    // "mail", "", empty data).
    ItemRecord record{filter.itemClass, filter.service.value_or(""), filter.account.value_or(""),
                      data.value_or(std::vector<uint8_t>())};
    const OSStatus status = mirl::keychain::addItem(record);
    // A failed add, such as errSecDuplicateItem, returns its status with the result left null.
    if (status != errSecSuccess || result == nullptr || !returnData) {
        return status;
    }
    *result = makeData(record.data);
    return *result == nullptr ? errSecAllocate : errSecSuccess;
}

// The query selects the items; attributesToUpdate may give a new service, account or data, and
// whatever it omits stays unset in changes.
OSStatus update(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
    ItemFilter filter;
    if (const OSStatus status = readFilter(query, filter); status != errSecSuccess) {
        return status;
    }
    // Checked after the query, so query errors such as errSecUnimplemented for another class are
    // reported first.
    if (!isDictionary(attributesToUpdate)) {
        return errSecParam;
    }
    ItemChanges changes;
    if (!optionalString(attributesToUpdate, kSecAttrService, changes.service) ||
        !optionalString(attributesToUpdate, kSecAttrAccount, changes.account) ||
        !optionalData(attributesToUpdate, changes.data)) {
        return errSecParam;
    }
    return mirl::keychain::updateItems(filter, changes);
}

// Deletes by the same filter the reads use.
OSStatus remove(CFDictionaryRef query) {
    ItemFilter filter;
    if (const OSStatus status = readFilter(query, filter); status != errSecSuccess) {
        return status;
    }
    return mirl::keychain::deleteItems(filter);
}

// The store's own entry points, with the C signatures of the item functions.
OSStatus storeCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
    // These are also the functions handed back as the store's table when routing is taken.
    return guarded([&] { return copyMatching(query, result); });
}

OSStatus storeAdd(CFDictionaryRef attributes, CFTypeRef* result) {
    return guarded([&] { return add(attributes, result); });
}

OSStatus storeUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
    return guarded([&] { return update(query, attributesToUpdate); });
}

OSStatus storeRemove(CFDictionaryRef query) {
    return guarded([&] { return remove(query); });
}

// Where the exported item functions go once a library has taken the routing.
// Set once by a compare-and-exchange and never cleared; the table it points
// to is the caller's copy, made before it is published.
MirlKeychainItemFunctions routes{};
// Null until routing is taken. The acquire load pairs with the release store, so a reader that
// sees the pointer also sees the copied table.
std::atomic<const MirlKeychainItemFunctions*> routing{nullptr};

const MirlKeychainItemFunctions* routed() { return routing.load(std::memory_order_acquire); }

// Routing is accepted only when all four functions are present, so a routed entry point never
// calls through null.
bool complete(const MirlKeychainItemFunctions& functions) {
    return functions.copyMatching != nullptr && functions.add != nullptr &&
           functions.update != nullptr && functions.remove != nullptr;
}

}  // namespace

extern "C" {

// Routing is checked on every call. Once it is taken, every later call goes to the routed table,
// and the store is reached only through the functions handed back.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
    if (const MirlKeychainItemFunctions* to = routed()) {
        return to->copyMatching(query, result);
    }
    return storeCopyMatching(query, result);
}

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result) {
    if (const MirlKeychainItemFunctions* to = routed()) {
        return to->add(attributes, result);
    }
    return storeAdd(attributes, result);
}

OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
    if (const MirlKeychainItemFunctions* to = routed()) {
        return to->update(query, attributesToUpdate);
    }
    return storeUpdate(query, attributesToUpdate);
}

OSStatus SecItemDelete(CFDictionaryRef query) {
    if (const MirlKeychainItemFunctions* to = routed()) {
        return to->remove(query);
    }
    return storeRemove(query);
}

// Returns 1 when this call took routing and filled store with the direct store functions. It
// returns 0 when an argument is null or incomplete, or when routing was already taken. The
// winner's table is copied, so the caller may reuse its struct afterwards.
int MirlKeychainRouteItemFunctions(const MirlKeychainItemFunctions* to,
                                   MirlKeychainItemFunctions* store) {
    if (to == nullptr || store == nullptr || !complete(*to)) {
        return 0;
    }
    // Claimed first, published second: the table is filled in between, by
    // the one caller that won, before any call can be routed through it.
    static std::atomic<bool> claimed{false};
    // exchange lets exactly one caller win, even when calls race. Losers get 0 and change nothing.
    if (claimed.exchange(true, std::memory_order_acq_rel)) {
        return 0;
    }
    routes = *to;
    *store = MirlKeychainItemFunctions{storeCopyMatching, storeAdd, storeUpdate, storeRemove};
    // Published last, so item calls racing with this one keep reaching the store until the copy is
    // complete.
    routing.store(&routes, std::memory_order_release);
    return 1;
}

}  // extern "C"
