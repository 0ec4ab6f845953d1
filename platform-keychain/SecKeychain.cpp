// The legacy keychain interface of the stand-in, over the same store as the
// item functions. Item references name a row of the store; searches take a
// snapshot of the matching rows when they are created. Access objects and
// their entries are copies of what the store holds for the item at the time
// they were made, as a caller of the real interface sees them.
//
// Returned secrets and attribute lists are single malloc blocks, released
// with SecKeychainItemFreeContent or SecKeychainItemFreeAttributesAndData.

#include <MirlPlatformKeychain.h>
#include <Security/Security.h>

#include "CFObjects.hpp"
#include "EntryPoints.hpp"
#include "KeychainStore.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Holds only the row id, so every use reads the row from the store again.
struct MirlSecKeychainItem : mirl::cf::Object {
    explicit MirlSecKeychainItem(int64_t row) : Object(mirl::cf::kKeychainItemType), id(row) {}
    int64_t id;
};

// ids is the snapshot of matching rows taken at creation. next indexes the row to hand out next
// and is advanced by each SecKeychainSearchCopyNext.
struct MirlSecKeychainSearch : mirl::cf::Object {
    MirlSecKeychainSearch() : Object(mirl::cf::kKeychainSearchType) {}
    std::vector<int64_t> ids;
    size_t next = 0;
};

// Entries are kept in the store's list order; each becomes one ACL object in SecAccessCopyACLList.
struct MirlSecAccess : mirl::cf::Object {
    MirlSecAccess() : Object(mirl::cf::kAccessType) {}
    std::vector<mirl::keychain::AccessEntry> entries;
};

// The entry is moved in at construction, so each ACL object owns its data apart from the access
// object it came from.
struct MirlSecACL : mirl::cf::Object {
    explicit MirlSecACL(mirl::keychain::AccessEntry e)
        : Object(mirl::cf::kACLType), entry(std::move(e)) {}
    mirl::keychain::AccessEntry entry;
};

namespace mirl::cf {

// Deletes through the derived type matching the object's type tag. A tag not listed here is left
// alone.
void destroyKeychainObject(Object* object) {
    switch (object->type) {
        case kKeychainItemType:
            delete static_cast<MirlSecKeychainItem*>(object);
            return;
        case kKeychainSearchType:
            delete static_cast<MirlSecKeychainSearch*>(object);
            return;
        case kAccessType:
            delete static_cast<MirlSecAccess*>(object);
            return;
        case kACLType:
            delete static_cast<MirlSecACL*>(object);
            return;
        default:
            return;
    }
}

}  // namespace mirl::cf

namespace {

using mirl::keychain::ItemRecord;

// Process-wide and true at start. SecKeychainSetUserInteractionAllowed changes it, and consent
// reads it before prompting.
std::atomic<bool> interactionAllowed{true};

// Checks the type tag before casting. A reference of another type, or one for which header gives
// null, yields null instead of a wrong cast.
template <typename T>
T* as(const void* object, CFTypeID type) {
    const mirl::cf::Object* h = mirl::cf::header(object);
    if (h == nullptr || h->type != type) {
        return nullptr;
    }
    return static_cast<T*>(const_cast<mirl::cf::Object*>(h));
}

// Spells a four-character code from its bytes, most significant first, to compare with stored
// tags. For example, 0x73766365 gives "svce".
std::string tagText(SecKeychainAttrType tag) {
    return {static_cast<char>(tag >> 24), static_cast<char>(tag >> 16),
            static_cast<char>(tag >> 8), static_cast<char>(tag)};
}

// Asks the user before a secret that needs consent is handed out. Without
// interaction there is no one to ask, and the read fails.
OSStatus consent(const ItemRecord& record) {
    // Items without the consent flag are handed out with no prompt.
    if (!record.confirmsAccess) {
        return errSecSuccess;
    }
    if (!interactionAllowed.load()) {
        return errSecInteractionNotAllowed;
    }
    const std::string message =
        "An application wants to use the keychain item \"" + record.service + "\".";
    CFStringRef header = CFStringCreateWithCString(nullptr, "Keychain access",
                                                   kCFStringEncodingUTF8);
    CFStringRef text = CFStringCreateWithCString(nullptr, message.c_str(), kCFStringEncodingUTF8);
    CFStringRef allow = CFStringCreateWithCString(nullptr, "Allow", kCFStringEncodingUTF8);
    CFStringRef deny = CFStringCreateWithCString(nullptr, "Deny", kCFStringEncodingUTF8);
    // answer starts as cancel, so if the alert call leaves it untouched the read is refused.
    CFOptionFlags answer = kCFUserNotificationCancelResponse;
    CFUserNotificationDisplayAlert(0, kCFUserNotificationCautionAlertLevel, nullptr, nullptr,
                                   nullptr, header, text, allow, deny, nullptr, &answer);
    for (CFStringRef string : {header, text, allow, deny}) {
        if (string != nullptr) {
            CFRelease(string);
        }
    }
    // Only the low two bits carry the button. The default button is Allow, so any other answer,
    // including Deny, gives errSecAuthFailed.
    return (answer & 0x3) == kCFUserNotificationDefaultResponse ? errSecSuccess
                                                                 : errSecAuthFailed;
}

// A malloc copy of the secret; never null, even for an empty one.
void* secretCopy(const std::vector<uint8_t>& data) {
    // An empty secret still gets a one-byte block, so null can only mean failed allocation. The
    // caller reports length 0 in that case.
    void* copy = std::malloc(data.empty() ? 1 : data.size());
    if (copy != nullptr && !data.empty()) {
        std::memcpy(copy, data.data(), data.size());
    }
    return copy;
}

// Stores the new reference or null in itemRef. The nothrow new turns a failed allocation into
// errSecAllocate.
OSStatus makeItem(int64_t id, SecKeychainItemRef* itemRef) {
    *itemRef = new (std::nothrow) MirlSecKeychainItem(id);
    return *itemRef == nullptr ? errSecAllocate : errSecSuccess;
}

// Looks up one generic password by service and account and can return its secret, its length and
// an item reference.
OSStatus findGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceLength,
                             const char* service, UInt32 accountLength, const char* account,
                             UInt32* passwordLength, void** passwordData,
                             SecKeychainItemRef* itemRef) {
    // Out-pointers are cleared first so a failure leaves nothing to free.
    if (itemRef != nullptr) {
        *itemRef = nullptr;
    }
    if (passwordData != nullptr) {
        *passwordData = nullptr;
    }
    // Rejected: any explicit keychain, a null name with a non-zero length, or a data pointer
    // without a length pointer. A null name with length 0 leaves that attribute out of the filter.
    if (keychainOrArray != nullptr || (service == nullptr && serviceLength > 0) ||
        (account == nullptr && accountLength > 0) ||
        (passwordData != nullptr && passwordLength == nullptr)) {
        return errSecParam;
    }
    mirl::keychain::ItemFilter filter{mirl::keychain::kGenericPasswordClass, {}, {}};
    if (service != nullptr) {
        // Names are taken by length, not by terminator. For example, service "mail" with length 2
        // searches for "ma".
        filter.service = std::string(service, serviceLength);
    }
    if (account != nullptr) {
        filter.account = std::string(account, accountLength);
    }
    std::vector<ItemRecord> found;
    if (const OSStatus status = mirl::keychain::findItems(filter, false, found);
        status != errSecSuccess) {
        return status;
    }
    const ItemRecord& record = found.front();
    // Consent is asked only when the secret itself is requested. Asking for just the length or the
    // item reference never prompts.
    if (passwordData != nullptr) {
        if (const OSStatus status = consent(record); status != errSecSuccess) {
            return status;
        }
        *passwordData = secretCopy(record.data);
        if (*passwordData == nullptr) {
            return errSecAllocate;
        }
        *passwordLength = static_cast<UInt32>(record.data.size());
    } else if (passwordLength != nullptr) {
        *passwordLength = static_cast<UInt32>(record.data.size());
    }
    if (itemRef == nullptr) {
        return errSecSuccess;
    }
    // If the reference cannot be made, the secret copied above is freed, so the caller has nothing
    // to release on failure.
    const OSStatus status = makeItem(record.id, itemRef);
    if (status != errSecSuccess && passwordData != nullptr) {
        std::free(*passwordData);
        *passwordData = nullptr;
    }
    return status;
}

// Validates the class and attributes, reads every matching row now, and keeps only their ids as
// the search.
OSStatus searchCreate(CFTypeRef keychainOrArray, SecItemClass itemClass,
                      const SecKeychainAttributeList* attrList, SecKeychainSearchRef* searchRef) {
    if (searchRef == nullptr) {
        return errSecParam;
    }
    *searchRef = nullptr;
    if (keychainOrArray != nullptr) {
        return errSecParam;
    }
    if (itemClass != kSecGenericPasswordItemClass) {
        return errSecNoSuchClass;
    }
    mirl::keychain::ItemFilter filter{mirl::keychain::kGenericPasswordClass, {}, {}};
    // Only service and account may appear; any other tag gives errSecNoSuchAttr. A repeated tag
    // keeps the last value, and a zero-length attribute searches for an empty string.
    for (UInt32 i = 0; attrList != nullptr && i < attrList->count; ++i) {
        const SecKeychainAttribute& attribute = attrList->attr[i];
        if (attribute.data == nullptr && attribute.length > 0) {
            return errSecParam;
        }
        std::string value(static_cast<const char*>(attribute.data), attribute.length);
        if (attribute.tag == kSecServiceItemAttr) {
            filter.service = std::move(value);
        } else if (attribute.tag == kSecAccountItemAttr) {
            filter.account = std::move(value);
        } else {
            return errSecNoSuchAttr;
        }
    }
    std::vector<ItemRecord> found;
    const OSStatus status = mirl::keychain::findItems(filter, true, found);
    // No matches is not an error here. The search is made empty, and its first
    // SecKeychainSearchCopyNext returns errSecItemNotFound.
    if (status != errSecSuccess && status != errSecItemNotFound) {
        return status;
    }
    auto* search = new (std::nothrow) MirlSecKeychainSearch();
    if (search == nullptr) {
        return errSecAllocate;
    }
    for (const ItemRecord& record : found) {
        search->ids.push_back(record.id);
    }
    *searchRef = search;
    return errSecSuccess;
}

// Hands out the next snapshot row as a new item reference. The row is not read here, so a row
// deleted since the snapshot shows up only when the item is used.
OSStatus searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) {
    if (itemRef == nullptr) {
        return errSecParam;
    }
    *itemRef = nullptr;
    auto* search = as<MirlSecKeychainSearch>(searchRef, mirl::cf::kKeychainSearchType);
    if (search == nullptr) {
        return errSecParam;
    }
    // Once the snapshot is used up, every further call returns errSecItemNotFound.
    if (search->next >= search->ids.size()) {
        return errSecItemNotFound;
    }
    return makeItem(search->ids[search->next++], itemRef);
}

// Reads one item by reference. It gathers the requested attribute values, asks consent when the
// secret is wanted, then returns the attributes as one malloc block and the secret as another.
OSStatus copyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                               SecItemClass* itemClass, SecKeychainAttributeList** attrList,
                               UInt32* length, void** outData) {
    if (attrList != nullptr) {
        *attrList = nullptr;
    }
    if (outData != nullptr) {
        *outData = nullptr;
    }
    auto* item = as<MirlSecKeychainItem>(itemRef, mirl::cf::kKeychainItemType);
    // Attributes need info; a non-zero tag count needs a tag array; data needs a length pointer.
    // info without attrList is accepted and not read.
    if (item == nullptr || (attrList != nullptr && info == nullptr) ||
        (info != nullptr && info->count > 0 && info->tag == nullptr) ||
        (outData != nullptr && length == nullptr)) {
        return errSecParam;
    }
    ItemRecord record;
    if (const OSStatus status = mirl::keychain::findItemById(item->id, record);
        status != errSecSuccess) {
        return status;
    }
    std::vector<mirl::keychain::ExtraAttribute> extras;
    if (const OSStatus status = mirl::keychain::itemAttributes(item->id, extras);
        status != errSecSuccess) {
        return status;
    }
    // For each requested tag: the column value first, then any further values.
    std::vector<std::pair<SecKeychainAttrType, std::string>> values;
    // A tag that yields no value, such as one the item has neither as a column nor as an extra
    // attribute, fails the whole call before anything is allocated.
    for (UInt32 i = 0; attrList != nullptr && i < info->count; ++i) {
        const SecKeychainAttrType tag = info->tag[i];
        const size_t before = values.size();
        if (tag == kSecServiceItemAttr) {
            values.emplace_back(tag, record.service);
        } else if (tag == kSecAccountItemAttr) {
            values.emplace_back(tag, record.account);
        }
        for (const auto& extra : extras) {
            if (extra.tag == tagText(tag)) {
                values.emplace_back(tag, std::string(extra.value.begin(), extra.value.end()));
            }
        }
        if (values.size() == before) {
            return errSecNoSuchAttr;
        }
    }
    // Consent comes after the attribute checks but before any allocation, so a refused read
    // allocates nothing.
    if (outData != nullptr) {
        if (const OSStatus status = consent(record); status != errSecSuccess) {
            return status;
        }
    }
    if (attrList != nullptr) {
        // Layout: the list header, then the attribute array, then the value bytes back to back,
        // with each attribute's data pointing into that tail. For example, values of 4 and 3 bytes
        // need sizeof(SecKeychainAttributeList) + 2 * sizeof(SecKeychainAttribute) + 7 bytes, and
        // one free releases it all.
        size_t size =
            sizeof(SecKeychainAttributeList) + values.size() * sizeof(SecKeychainAttribute);
        for (const auto& value : values) {
            size += value.second.size();
        }
        auto* block = static_cast<unsigned char*>(std::malloc(size));
        if (block == nullptr) {
            return errSecAllocate;
        }
        auto* list = reinterpret_cast<SecKeychainAttributeList*>(block);
        list->count = static_cast<UInt32>(values.size());
        list->attr =
            reinterpret_cast<SecKeychainAttribute*>(block + sizeof(SecKeychainAttributeList));
        unsigned char* bytes = block + sizeof(SecKeychainAttributeList) +
                               values.size() * sizeof(SecKeychainAttribute);
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string& value = values[i].second;
            std::memcpy(bytes, value.data(), value.size());
            list->attr[i] = {values[i].first, static_cast<UInt32>(value.size()), bytes};
            bytes += value.size();
        }
        *attrList = list;
    }
    // If the secret copy fails after the list was built, the list is freed and nulled, so a
    // failure leaves no outputs.
    if (outData != nullptr) {
        *outData = secretCopy(record.data);
        if (*outData == nullptr) {
            if (attrList != nullptr) {
                std::free(*attrList);
                *attrList = nullptr;
            }
            return errSecAllocate;
        }
        *length = static_cast<UInt32>(record.data.size());
    }
    if (itemClass != nullptr) {
        *itemClass = kSecGenericPasswordItemClass;
    }
    return errSecSuccess;
}

// The row is read first, so a reference whose row cannot be found fails with the store's status
// before any object is made.
OSStatus copyAccess(SecKeychainItemRef itemRef, SecAccessRef* access) {
    if (access == nullptr) {
        return errSecParam;
    }
    *access = nullptr;
    auto* item = as<MirlSecKeychainItem>(itemRef, mirl::cf::kKeychainItemType);
    if (item == nullptr) {
        return errSecInvalidItemRef;
    }
    ItemRecord record;
    if (const OSStatus status = mirl::keychain::findItemById(item->id, record);
        status != errSecSuccess) {
        return status;
    }
    auto* made = new (std::nothrow) MirlSecAccess();
    if (made == nullptr) {
        return errSecAllocate;
    }
    // The entries are those stored for the row now. On failure the new object is released and
    // access stays null.
    if (const OSStatus status = mirl::keychain::itemAccess(item->id, made->entries);
        status != errSecSuccess) {
        CFRelease(made);
        return status;
    }
    *access = made;
    return errSecSuccess;
}

// Builds an array with one new ACL object per entry, in order. A failed allocation releases the
// array and returns errSecAllocate.
OSStatus copyACLList(SecAccessRef accessRef, CFArrayRef* aclList) {
    if (aclList == nullptr) {
        return errSecParam;
    }
    *aclList = nullptr;
    auto* access = as<MirlSecAccess>(accessRef, mirl::cf::kAccessType);
    if (access == nullptr) {
        return errSecParam;
    }
    CFMutableArrayRef list = CFArrayCreateMutable(
        nullptr, static_cast<CFIndex>(access->entries.size()), &kCFTypeArrayCallBacks);
    if (list == nullptr) {
        return errSecAllocate;
    }
    for (const auto& entry : access->entries) {
        auto* acl = new (std::nothrow) MirlSecACL(entry);
        if (acl == nullptr) {
            CFRelease(list);
            return errSecAllocate;
        }
        // The array keeps its own reference, so the one from new is dropped.
        CFArrayAppendValue(list, acl);
        CFRelease(acl);
    }
    *aclList = list;
    return errSecSuccess;
}

// *tagCount is the capacity on entry and the count on return. When it is too small, the needed
// count is written and nothing is copied. For example, 3 held with capacity 2 gives
// errSecBufferTooSmall and *tagCount 3.
OSStatus getAuthorizations(SecACLRef aclRef, CSSM_ACL_AUTHORIZATION_TAG* tags, UInt32* tagCount) {
    auto* acl = as<MirlSecACL>(aclRef, mirl::cf::kACLType);
    // A capacity of 0 with null tags asks for the count only.
    if (acl == nullptr || tagCount == nullptr || (tags == nullptr && *tagCount > 0)) {
        return errSecParam;
    }
    const auto& held = acl->entry.authorizations;
    if (held.size() > *tagCount) {
        *tagCount = static_cast<UInt32>(held.size());
        return errSecBufferTooSmall;
    }
    for (size_t i = 0; i < held.size(); ++i) {
        tags[i] = held[i];
    }
    *tagCount = static_cast<UInt32>(held.size());
    return errSecSuccess;
}

// Reports the entry's description. The prompt selector is set to 0, and the application list is
// cleared and never filled.
OSStatus copyContents(SecACLRef aclRef, CFArrayRef* applicationList, CFStringRef* description,
                      SecKeychainPromptSelector* promptSelector) {
    if (applicationList != nullptr) {
        *applicationList = nullptr;
    }
    if (description != nullptr) {
        *description = nullptr;
    }
    auto* acl = as<MirlSecACL>(aclRef, mirl::cf::kACLType);
    if (acl == nullptr) {
        return errSecParam;
    }
    // Set only after the type check, so a bad reference leaves the caller's selector as passed.
    if (promptSelector != nullptr) {
        *promptSelector = 0;
    }
    if (description != nullptr) {
        const std::string& text = acl->entry.description;
        *description = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                               static_cast<CFIndex>(text.size()),
                                               kCFStringEncodingUTF8, false);
        if (*description == nullptr) {
            return errSecAllocate;
        }
    }
    // Every application may use the item: the stand-in keeps no trusted list.
    return errSecSuccess;
}

}  // namespace

using mirl::keychain::guarded;

extern "C" {

// These are the same tags the objects are created with and that as() checks.
CFTypeID SecKeychainItemGetTypeID(void) { return mirl::cf::kKeychainItemType; }
CFTypeID SecKeychainSearchGetTypeID(void) { return mirl::cf::kKeychainSearchType; }
CFTypeID SecAccessGetTypeID(void) { return mirl::cf::kAccessType; }
CFTypeID SecACLGetTypeID(void) { return mirl::cf::kACLType; }

// When MIRL_KEYCHAIN_INTERACTION_STATUS parses to a non-zero number, that number is returned and
// the flag is left unchanged. A non-numeric value parses to 0 and is ignored. Unlike most entry
// points here, this one and its getter do not go through guarded.
OSStatus SecKeychainSetUserInteractionAllowed(Boolean state) {
    const char* forced = std::getenv("MIRL_KEYCHAIN_INTERACTION_STATUS");
    if (forced != nullptr && std::atoi(forced) != 0) {
        return static_cast<OSStatus>(std::atoi(forced));
    }
    interactionAllowed.store(state != 0);
    return errSecSuccess;
}

OSStatus SecKeychainGetUserInteractionAllowed(Boolean* state) {
    if (state == nullptr) {
        return errSecParam;
    }
    *state = interactionAllowed.load() ? 1 : 0;
    return errSecSuccess;
}

OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                        const char* serviceName, UInt32 accountNameLength,
                                        const char* accountName, UInt32* passwordLength,
                                        void** passwordData, SecKeychainItemRef* itemRef) {
    // Each store-reading entry point runs its file-local worker through guarded.
    return guarded([&] {
        return findGenericPassword(keychainOrArray, serviceNameLength, serviceName,
                                   accountNameLength, accountName, passwordLength, passwordData,
                                   itemRef);
    });
}

// free ignores null, so either argument may be null. This also releases the secret from
// SecKeychainFindGenericPassword.
OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data) {
    std::free(attrList);
    std::free(data);
    return errSecSuccess;
}

OSStatus SecKeychainSearchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                               const SecKeychainAttributeList* attrList,
                                               SecKeychainSearchRef* searchRef) {
    return guarded([&] { return searchCreate(keychainOrArray, itemClass, attrList, searchRef); });
}

OSStatus SecKeychainSearchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) {
    return guarded([&] { return searchCopyNext(searchRef, itemRef); });
}

OSStatus SecKeychainItemCopyAttributesAndData(SecKeychainItemRef itemRef,
                                              SecKeychainAttributeInfo* info,
                                              SecItemClass* itemClass,
                                              SecKeychainAttributeList** attrList, UInt32* length,
                                              void** outData) {
    return guarded([&] {
        return copyAttributesAndData(itemRef, info, itemClass, attrList, length, outData);
    });
}

// Same release as SecKeychainItemFreeContent: one free per block.
OSStatus SecKeychainItemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) {
    std::free(attrList);
    std::free(data);
    return errSecSuccess;
}

// The access object holds a copy of the entries, so it stays valid after the item reference is
// released.
OSStatus SecKeychainItemCopyAccess(SecKeychainItemRef itemRef, SecAccessRef* access) {
    return guarded([&] { return copyAccess(itemRef, access); });
}

OSStatus SecAccessCopyACLList(SecAccessRef accessRef, CFArrayRef* aclList) {
    return guarded([&] { return copyACLList(accessRef, aclList); });
}

// Call once with a capacity to learn the count on errSecBufferTooSmall, then again with a large
// enough buffer.
OSStatus SecACLGetAuthorizations(SecACLRef acl, CSSM_ACL_AUTHORIZATION_TAG* tags,
                                 UInt32* tagCount) {
    return guarded([&] { return getAuthorizations(acl, tags, tagCount); });
}

OSStatus SecACLCopyContents(SecACLRef acl, CFArrayRef* applicationList, CFStringRef* description,
                            SecKeychainPromptSelector* promptSelector) {
    return guarded([&] { return copyContents(acl, applicationList, description, promptSelector); });
}

}  // extern "C"
