// keychain-audit: the Node-API add-on through which the host app's
// JavaScript reads and inspects its own legacy keychain items without ever
// letting the keychain prompt, takes the migration lock, and asks whether the
// storage provider in its process is ready.
//
// Every function runs on the JavaScript thread that calls it. Every failure
// throws the same error, which never says which check failed; statuses that
// are a normal answer are returned instead. No C++ exception is thrown here.

#define NAPI_VERSION 8
#include <node_api.h>

#include <Security/Security.h>
#include <dlfcn.h>
#include <unistd.h>

#include "BuildConstants.hpp"
#include "MigrationLock.hpp"
#include "PartitionReader.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace {

using mirl::audit::MirlPartitionList;
using mirl::audit::MirlReadPartitions;

// The one message of every error this module throws.
constexpr char kRefusal[] = "Mirl legacy credential access refused";
// The one service accepted without the bundle-identifier form; its accounts are limited to "Mirl"
// and "Mirl Key".
constexpr char kStorageService[] = "Mirl Safe Storage";
constexpr std::string_view kBundleIdentifier = mirl::build::hostBundleIdentifier;
// The count of lowercase hexadecimal characters after the dot in every other own service.
constexpr size_t kServiceSuffixLength = 24;

// text() needs room for the terminating NUL, so a service may be at most 63 bytes.
constexpr size_t kServiceBuffer = 64;
// An own service must fit the service buffer, or no service could be own.
static_assert(kBundleIdentifier.size() + 1 + kServiceSuffixLength < kServiceBuffer);
// One more than kMaxAccount, so an account argument of up to 1024 bytes fits with its NUL.
constexpr size_t kAccountBuffer = 1025;
constexpr size_t kDirectoryBuffer = 4096;
// A secret longer than 1 MiB makes readOwn fail instead of being copied into a Buffer.
constexpr uint32_t kMaxSecret = 1048576;
// A search yielding more items than this fails as a whole rather than returning a partial list.
constexpr size_t kMaxServiceItems = 4096;
constexpr size_t kMaxAccount = 1024;

// Marks lock handles made by this module; other objects, even other
// modules' wrapped objects, are never taken for one.
constexpr napi_type_tag lock_tag = {0x6d69726c6d69676cULL, 0x6c6f636b2d763031ULL};

// Throws the module's one error and returns null for the caller to return.
// An exception left pending by a failed Node-API call is replaced, so the
// message is always the same.
napi_value fail(napi_env env) {
    bool pending = false;
    // Only an exception that is really pending is cleared; napi_throw_error then sets the module's
    // own error in its place.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
    }
    napi_throw_error(env, nullptr, kRefusal);
    return nullptr;
}

// Copies a string argument into buffer: non-empty, shorter than the buffer,
// without NUL. Sets length to its UTF-8 byte count.
bool text(napi_env env, napi_value value, char* buffer, size_t size, size_t* length) {
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_string) {
        return false;
    }
    // The first call, with no buffer, gives the UTF-8 length without the NUL. With size 64, a
    // 63-byte string passes and a 64-byte one is refused, as is the empty string.
    size_t needed = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &needed) != napi_ok || needed == 0 ||
        needed >= size) {
        return false;
    }
    size_t copied = 0;
    // The copy must match the measured length exactly, so a string that was truncated on copying
    // is refused.
    if (napi_get_value_string_utf8(env, value, buffer, size, &copied) != napi_ok ||
        copied != needed) {
        return false;
    }
    *length = copied;
    // A JavaScript string may hold U+0000; such a string is refused even after its length checks
    // pass.
    return std::memchr(buffer, '\0', copied) == nullptr;
}

bool isStorageService(const char* service, size_t length) {
    // sizeof counts the literal's NUL, hence the minus one.
    return length == sizeof kStorageService - 1 &&
           std::memcmp(service, kStorageService, length) == 0;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// For a 15-byte bundle identifier, every own service other than the storage one is exactly 40
// bytes: the identifier, a dot, and 24 lowercase hex characters. Uppercase hex is refused.
bool own_service(const char* service, size_t length) {
    if (isStorageService(service, length)) {
        return true;
    }
    const size_t prefix = kBundleIdentifier.size();
    if (length != prefix + 1 + kServiceSuffixLength ||
        std::memcmp(service, kBundleIdentifier.data(), prefix) != 0 || service[prefix] != '.') {
        return false;
    }
    for (size_t i = prefix + 1; i < length; ++i) {
        if (!isLowerHex(service[i])) {
            return false;
        }
    }
    return true;
}

bool isStorageAccount(const char* account, size_t length) {
    return (length == 4 && std::memcmp(account, "Mirl", 4) == 0) ||
           (length == 8 && std::memcmp(account, "Mirl Key", 8) == 0);
}

// Exactly `expected` arguments; one more slot is asked for to see extras.
bool takeArguments(napi_env env, napi_callback_info info, size_t expected, napi_value* values) {
    // count goes in as expected + 1 and comes back as the real argument count, so both a missing
    // and an extra argument give count != expected. room has three slots, which limits expected to
    // 2; with expected 0, values may be null because nothing is copied.
    size_t count = expected + 1;
    napi_value room[3];
    if (expected + 1 > sizeof room / sizeof room[0] ||
        napi_get_cb_info(env, info, &count, room, nullptr, nullptr) != napi_ok ||
        count != expected) {
        return false;
    }
    for (size_t i = 0; i < expected; ++i) {
        values[i] = room[i];
    }
    return true;
}

struct ServiceAccount {
    char service[kServiceBuffer];
    size_t serviceLength;
    char account[kAccountBuffer];
    size_t accountLength;
};

// The arguments of readOwn and inspectOwn: an own service, and for the
// storage service one of its two accounts.
bool serviceAndAccount(napi_env env, napi_callback_info info, ServiceAccount* out) {
    // The account is restricted only for the storage service; any other own service accepts any
    // non-empty account of up to 1024 bytes.
    napi_value values[2];
    return takeArguments(env, info, 2, values) &&
           text(env, values[0], out->service, sizeof out->service, &out->serviceLength) &&
           text(env, values[1], out->account, sizeof out->account, &out->accountLength) &&
           own_service(out->service, out->serviceLength) &&
           (!isStorageService(out->service, out->serviceLength) ||
            isStorageAccount(out->account, out->accountLength));
}

// Each keychain lookup in this module is made only after this call; its status is either reported
// or ends the call.
OSStatus denyKeychainInteraction() { return SecKeychainSetUserInteractionAllowed(false); }

bool setNumber(napi_env env, napi_value object, const char* name, double number) {
    napi_value value;
    return napi_create_double(env, number, &value) == napi_ok &&
           napi_set_named_property(env, object, name, value) == napi_ok;
}

// Each hash is taken as exactly 40 bytes from its entry.
bool partitionArray(napi_env env, const MirlPartitionList& list, napi_value* array) {
    if (napi_create_array_with_length(env, list.count, array) != napi_ok) {
        return false;
    }
    for (uint64_t i = 0; i < list.count; ++i) {
        napi_value hash;
        if (napi_create_string_utf8(env, list.entries[i], 40, &hash) != napi_ok ||
            napi_set_element(env, *array, static_cast<uint32_t>(i), hash) != napi_ok) {
            return false;
        }
    }
    return true;
}

// Overwrites a secret the keychain handed out before it goes back. The
// volatile stores cannot be dropped as dead by the compiler.
void wipe(void* data, UInt32 length) {
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (UInt32 i = 0; i < length; ++i) {
        bytes[i] = 0;
    }
}

// Returns { status } for any status, including a failed denial, in which case no lookup runs. Only
// errSecSuccess adds bytes, and then a missing, empty or oversized secret fails the whole call.
napi_value readOwn(napi_env env, napi_callback_info info) {
    ServiceAccount arguments;
    if (!serviceAndAccount(env, info, &arguments)) {
        return fail(env);
    }
    UInt32 length = 0;
    void* secret = nullptr;
    OSStatus status = denyKeychainInteraction();
    if (status == errSecSuccess) {
        status = SecKeychainFindGenericPassword(
            nullptr, static_cast<UInt32>(arguments.serviceLength), arguments.service,
            static_cast<UInt32>(arguments.accountLength), arguments.account, &length, &secret,
            nullptr);
    }
    napi_value result = nullptr;
    bool made = napi_create_object(env, &result) == napi_ok &&
                setNumber(env, result, "status", status);
    if (made && status == errSecSuccess) {
        napi_value bytes;
        made = secret != nullptr && length > 0 && length <= kMaxSecret &&
               napi_create_buffer_copy(env, length, secret, nullptr, &bytes) == napi_ok &&
               napi_set_named_property(env, result, "bytes", bytes) == napi_ok;
    }
    // The secret is wiped and freed on every path, including when building the result failed.
    if (secret != nullptr) {
        wipe(secret, length);
        SecKeychainItemFreeContent(nullptr, secret);
    }
    return made ? result : fail(env);
}

// Reports with a boolean whether prompts were turned off, rather than throwing when they were not.
napi_value denyInteraction(napi_env env, napi_callback_info) {
    napi_value result;
    if (napi_get_boolean(env, denyKeychainInteraction() == errSecSuccess, &result) != napi_ok) {
        return fail(env);
    }
    return result;
}

napi_value inspectResult(napi_env env, OSStatus status, const MirlPartitionList& list) {
    napi_value result;
    napi_value partitions;
    if (napi_create_object(env, &result) != napi_ok || !setNumber(env, result, "status", status) ||
        !partitionArray(env, list, &partitions) ||
        napi_set_named_property(env, result, "partitions", partitions) != napi_ok) {
        return fail(env);
    }
    return result;
}

// Unlike readOwn, only two statuses are answers: errSecItemNotFound, which gives an empty
// partitions array, and errSecSuccess with a readable partition list. Every other status throws.
napi_value inspectOwn(napi_env env, napi_callback_info info) {
    ServiceAccount arguments;
    if (!serviceAndAccount(env, info, &arguments) || denyKeychainInteraction() != errSecSuccess) {
        return fail(env);
    }
    SecKeychainItemRef item = nullptr;
    const OSStatus status = SecKeychainFindGenericPassword(
        nullptr, static_cast<UInt32>(arguments.serviceLength), arguments.service,
        static_cast<UInt32>(arguments.accountLength), arguments.account, nullptr, nullptr, &item);
    MirlPartitionList list;
    // Zeroing makes the not-found answer list no partitions.
    std::memset(&list, 0, sizeof list);
    bool answered = status == errSecItemNotFound;
    if (status == errSecSuccess && item != nullptr) {
        answered = MirlReadPartitions(item, &list);
    }
    if (item != nullptr) {
        CFRelease(item);
    }
    return answered ? inspectResult(env, status, list) : fail(env);
}

// One item of a service search: its account, checked, and its partitions
// appended to results at index.
bool inspectItem(napi_env env, SecKeychainItemRef item, const char* service,
                 size_t serviceLength, napi_value results, uint32_t index) {
    // Only the account and service attributes are asked for, and the secret data is never
    // requested.
    UInt32 tags[2] = {kSecAccountItemAttr, kSecServiceItemAttr};
    UInt32 formats[2] = {0, 0};
    SecKeychainAttributeInfo wanted = {2, tags, formats};
    SecItemClass itemClass = 0;
    SecKeychainAttributeList* attributes = nullptr;
    if (SecKeychainItemCopyAttributesAndData(item, &wanted, &itemClass, &attributes, nullptr,
                                             nullptr) != errSecSuccess) {
        return false;
    }
    const SecKeychainAttribute* account = nullptr;
    size_t accounts = 0;
    bool servicesMatch = true;
    size_t matchingServices = 0;
    // The item must be a generic password with exactly the two attributes requested.
    const bool shaped = attributes != nullptr && itemClass == kSecGenericPasswordItemClass &&
                        attributes->count == 2 && attributes->attr != nullptr;
    // Each service attribute must equal the searched service byte for byte; any other tag, or a
    // service of another length or content, rejects the item.
    for (UInt32 i = 0; shaped && i < attributes->count; ++i) {
        const SecKeychainAttribute& attribute = attributes->attr[i];
        if (attribute.tag == kSecAccountItemAttr) {
            account = &attribute;
            ++accounts;
        } else if (attribute.tag == kSecServiceItemAttr && attribute.length == serviceLength &&
                   attribute.data != nullptr &&
                   std::memcmp(attribute.data, service, serviceLength) == 0) {
            ++matchingServices;
        } else {
            servicesMatch = false;
        }
    }
    // The account must be unique, 1 to 1024 bytes, and free of NUL; account is non-null here
    // because accounts == 1.
    bool accepted = shaped && accounts == 1 && servicesMatch && matchingServices >= 1 &&
                    account->data != nullptr && account->length >= 1 &&
                    account->length <= kMaxAccount &&
                    std::memchr(account->data, '\0', account->length) == nullptr;
    if (accepted) {
        // The platform's string maker rejects malformed UTF-8.
        CFStringRef valid = CFStringCreateWithBytes(
            nullptr, static_cast<const UInt8*>(account->data), account->length,
            kCFStringEncodingUTF8, false);
        accepted = valid != nullptr;
        if (valid != nullptr) {
            CFRelease(valid);
        }
    }
    MirlPartitionList list;
    napi_value entry;
    napi_value accountText;
    napi_value partitions;
    // The short-circuit stops at the first failing step, so account->data is read only once the
    // item has been accepted, and nothing is stored at index unless every step succeeded.
    accepted = accepted && MirlReadPartitions(item, &list) &&
               napi_create_object(env, &entry) == napi_ok &&
               napi_create_string_utf8(env, static_cast<const char*>(account->data),
                                       account->length, &accountText) == napi_ok &&
               napi_set_named_property(env, entry, "account", accountText) == napi_ok &&
               partitionArray(env, list, &partitions) &&
               napi_set_named_property(env, entry, "partitions", partitions) == napi_ok &&
               napi_set_element(env, results, index, entry) == napi_ok;
    // The attribute list is freed whether or not the item was accepted.
    if (attributes != nullptr) {
        SecKeychainItemFreeAttributesAndData(attributes, nullptr);
    }
    return accepted;
}

// Only bundle-prefixed services are searched here; the storage service is refused, since its items
// are read one account at a time through readOwn and inspectOwn.
napi_value inspectService(napi_env env, napi_callback_info info) {
    napi_value values[1];
    char service[kServiceBuffer];
    size_t serviceLength = 0;
    if (!takeArguments(env, info, 1, values) ||
        !text(env, values[0], service, sizeof service, &serviceLength) ||
        !own_service(service, serviceLength) || isStorageService(service, serviceLength) ||
        denyKeychainInteraction() != errSecSuccess) {
        return fail(env);
    }
    SecKeychainAttribute match = {kSecServiceItemAttr, static_cast<UInt32>(serviceLength),
                                  service};
    SecKeychainAttributeList query = {1, &match};
    SecKeychainSearchRef search = nullptr;
    napi_value results;
    if (SecKeychainSearchCreateFromAttributes(nullptr, kSecGenericPasswordItemClass, &query,
                                              &search) != errSecSuccess ||
        search == nullptr || napi_create_array(env, &results) != napi_ok) {
        if (search != nullptr) {
            CFRelease(search);
        }
        return fail(env);
    }
    // complete is set only when the search ends with errSecItemNotFound and no item. Any other
    // status, a rejected item, or a 4097th item makes the whole call throw, so no partial array is
    // ever returned.
    bool complete = false;
    for (size_t taken = 0;; ++taken) {
        SecKeychainItemRef item = nullptr;
        const OSStatus status = SecKeychainSearchCopyNext(search, &item);
        if (status == errSecItemNotFound && item == nullptr) {
            complete = true;
            break;
        }
        // With exactly 4096 items, the next copy reports not found and the search completes; a
        // 4097th item fails the check on taken.
        const bool accepted = status == errSecSuccess && item != nullptr &&
                              taken < kMaxServiceItems &&
                              inspectItem(env, item, service, serviceLength, results,
                                          static_cast<uint32_t>(taken));
        if (item != nullptr) {
            CFRelease(item);
        }
        if (!accepted) {
            break;
        }
    }
    CFRelease(search);
    return complete ? results : fail(env);
}

using StateFunction = int32_t (*)();

// Both entry points are looked up in the process's global scope, and exactly one of them must
// report non-zero: ready 1 and pending 0 gives "ready", while both or neither throws.
napi_value providerState(napi_env env, napi_callback_info info) {
    if (!takeArguments(env, info, 0, nullptr)) {
        return fail(env);
    }
    // The provider is linked by the host executable, so its exports are in
    // the process's global scope; this module never loads it itself.
    const auto ready =
        reinterpret_cast<StateFunction>(dlsym(RTLD_DEFAULT, "MirlStorageProviderReady"));
    const auto pending =
        reinterpret_cast<StateFunction>(dlsym(RTLD_DEFAULT, "MirlStorageProviderPending"));
    if (ready == nullptr || pending == nullptr) {
        return fail(env);
    }
    const bool isReady = ready() != 0;
    const bool isPending = pending() != 0;
    if (isReady == isPending) {
        return fail(env);
    }
    napi_value result;
    const char* answer = ready() != 0 ? "ready" : "pending";
    if (napi_create_string_utf8(env, answer, NAPI_AUTO_LENGTH, &result) != napi_ok) {
        return fail(env);
    }
    return result;
}

// The finalizer for a lock handle. After releaseMigrationLock the cell holds -1, so the descriptor
// is closed only once; the cell itself is deleted here.
void close_lock(napi_env, void* data, void*) {
    auto* cell = static_cast<int32_t*>(data);
    if (*cell >= 0) {
        close(*cell);
    }
    delete cell;
}

// The directory must be an absolute path shorter than 4096 bytes. The returned handle owns the
// lock descriptor until it is released or collected.
napi_value acquireMigrationLock(napi_env env, napi_callback_info info) {
    napi_value values[1];
    char directory[kDirectoryBuffer];
    size_t length = 0;
    if (!takeArguments(env, info, 1, values) ||
        !text(env, values[0], directory, sizeof directory, &length) || directory[0] != '/') {
        return fail(env);
    }
    // nothrow keeps allocation failure inside the module's single JavaScript error instead of a
    // C++ exception.
    auto* cell = new (std::nothrow) int32_t(-1);
    if (cell == nullptr) {
        return fail(env);
    }
    *cell = mirl::audit::MirlMigrationLock(directory);
    // A negative value means the lock was not taken; the cell is freed and the call throws.
    if (*cell < 0) {
        delete cell;
        return fail(env);
    }
    napi_value handle;
    if (napi_create_object(env, &handle) != napi_ok ||
        napi_type_tag_object(env, handle, &lock_tag) != napi_ok ||
        napi_wrap(env, handle, cell, close_lock, nullptr, nullptr) != napi_ok) {
        // If tagging or wrapping fails, the descriptor is closed and the cell freed here, because
        // no finalizer owns it yet.
        close_lock(env, cell, nullptr);
        return fail(env);
    }
    return handle;
}

napi_value releaseMigrationLock(napi_env env, napi_callback_info info) {
    napi_value values[1];
    bool tagged = false;
    void* data = nullptr;
    // The type tag refuses any object this module did not make, even another module's wrapped
    // object, before napi_unwrap is trusted to yield an int32_t cell.
    if (!takeArguments(env, info, 1, values) ||
        napi_check_object_type_tag(env, values[0], &lock_tag, &tagged) != napi_ok || !tagged ||
        napi_unwrap(env, values[0], &data) != napi_ok || data == nullptr) {
        return fail(env);
    }
    auto* cell = static_cast<int32_t*>(data);
    // The cell is set to -1 after closing, so releasing again returns undefined without closing
    // anything, and the later finalizer only frees the cell.
    if (*cell >= 0) {
        close(*cell);
    }
    *cell = -1;
    napi_value undefined;
    if (napi_get_undefined(env, &undefined) != napi_ok) {
        return fail(env);
    }
    return undefined;
}

// Any failed export throws the module's error and leaves the exports object incomplete.
napi_value initialize(napi_env env, napi_value exports) {
    const struct {
        const char* name;
        napi_callback callback;
    } functions[] = {
        {"readOwn", readOwn},
        {"denyInteraction", denyInteraction},
        {"inspectOwn", inspectOwn},
        {"inspectService", inspectService},
        {"acquireMigrationLock", acquireMigrationLock},
        {"releaseMigrationLock", releaseMigrationLock},
        {"providerState", providerState},
    };
    for (const auto& function : functions) {
        napi_value value;
        if (napi_create_function(env, function.name, NAPI_AUTO_LENGTH, function.callback, nullptr,
                                 &value) != napi_ok ||
            napi_set_named_property(env, exports, function.name, value) != napi_ok) {
            return fail(env);
        }
    }
    return exports;
}

}  // namespace

extern "C" {

// Reports the Node-API version the module is built against, 8.
__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) {
    return NAPI_VERSION;
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                         napi_value exports) {
    return initialize(env, exports);
}

}  // extern "C"
