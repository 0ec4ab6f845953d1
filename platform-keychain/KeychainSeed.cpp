// Seeding the store for tests and tools: a small line-oriented script that
// can describe any item the legacy interface can return, including access
// lists and attribute layouts a healthy keychain would never produce.

#include <MirlPlatformKeychain.h>

#include "KeychainStore.hpp"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mirl::keychain::SeedItem;

// Maps one hex digit of either case to its value 0 to 15, and any other character to -1 so that
// unhex rejects the whole field.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "-" is the empty string; anything else must be whole bytes of hex.
std::optional<std::string> unhex(const std::string& field) {
    // Fields come from a whitespace split and so are never empty; "-" is the only way to write an
    // empty value.
    if (field == "-") {
        return std::string();
    }
    // Each byte takes two digits, so an odd length fails: "4a62" gives two bytes, while "4a6" is
    // rejected.
    if (field.empty() || field.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (size_t i = 0; i < field.size(); i += 2) {
        const int high = hexDigit(field[i]);
        const int low = hexDigit(field[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The high digit weighs 16, so "4a" gives 4 * 16 + 10 = 74.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// strtoul with base 0 takes decimal, 0x-prefixed hex and 0-prefixed octal, so "1,0x10" gives {1,
// 16}. An empty item such as the middle of "1,,2", trailing characters, or a value above 32 bits
// rejects the whole list.
std::optional<std::vector<uint32_t>> tagList(const std::string& field) {
    std::vector<uint32_t> tags;
    if (field == "-") {
        return tags;
    }
    std::istringstream items(field);
    std::string item;
    while (std::getline(items, item, ',')) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(item.c_str(), &end, 0);
        if (item.empty() || *end != '\0' || value > 0xffffffffUL) {
            return std::nullopt;
        }
        tags.push_back(static_cast<uint32_t>(value));
    }
    return tags;
}

// Each line is split on whitespace, and blank lines are skipped. "item" starts a new record, and
// every other command changes the latest one. The first malformed line fails the whole parse, and
// the caller then writes nothing.
bool parse(const std::string& script, std::vector<SeedItem>& items) {
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            fields.push_back(word);
        }
        if (fields.empty()) {
            continue;
        }
        const std::string& command = fields[0];
        if (command == "item" && fields.size() == 4) {
            const auto service = unhex(fields[1]);
            const auto account = unhex(fields[2]);
            const auto secret = unhex(fields[3]);
            if (!service || !account || !secret) {
                return false;
            }
            SeedItem item;
            // Every seeded item gets the generic-password class; the script cannot choose another.
            item.record = {mirl::keychain::kGenericPasswordClass, *service, *account,
                           std::vector<uint8_t>(secret->begin(), secret->end())};
            items.push_back(std::move(item));
            continue;
        }
        // confirm, attribute and acl lines modify the previous item, so one of them before any
        // "item" line is an error.
        if (items.empty()) {
            return false;
        }
        SeedItem& last = items.back();
        if (command == "confirm" && fields.size() == 1) {
            last.record.confirmsAccess = true;
        } else if (command == "attribute" && fields.size() == 3 && fields[1].size() == 4) {
            const auto value = unhex(fields[2]);
            if (!value) {
                return false;
            }
            last.attributes.push_back(
                {fields[1], std::vector<uint8_t>(value->begin(), value->end())});
        } else if (command == "acl" && fields.size() == 3) {
            const auto tags = tagList(fields[1]);
            const auto description = unhex(fields[2]);
            if (!tags || !description) {
                return false;
            }
            last.access.push_back({*tags, *description});
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns 1 only when the script parses and every item is stored. A null script, a parse error, a
// store failure or any exception gives 0. Parsing finishes before anything is written, so a bad
// script leaves the store untouched.
extern "C" int MirlKeychainSeedItems(const char* script) {
    if (script == nullptr) {
        return 0;
    }
    try {
        std::vector<SeedItem> items;
        if (!parse(script, items)) {
            return 0;
        }
        return mirl::keychain::seedItems(items) == errSecSuccess ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
