// The partition description reader on its own: hexadecimal text, property
// list format and shape, and the partition strings, with the list zeroed on
// every failure so that no partial answer survives.

#include "PartitionReader.hpp"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using mirl::audit::MirlPartitionList;
using mirl::audit::readPartitionDescription;

namespace {

// Writes two digits per byte, high nibble first; `upper` picks the digit case. For example "A"
// (0x41) becomes "41".
std::string hexOf(const std::string& bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
           "</plist>\n";
}

// Wraps the strings in the one-key "Partitions" dictionary the reader accepts.
std::string partitionsXml(const std::vector<std::string>& partitions) {
    std::string strings;
    for (const auto& p : partitions) {
        strings += "<string>" + p + "</string>";
    }
    return xml("<dict><key>Partitions</key><array>" + strings + "</array></dict>");
}

// The same dictionary written as a binary property list.
std::string partitionsBinary(const std::vector<std::string>& partitions) {
    plist_t dictionary = plist_new_dict();
    plist_t array = plist_new_array();
    for (const auto& p : partitions) {
        plist_array_append_item(array, plist_new_string(p.c_str()));
    }
    plist_dict_set_item(dictionary, "Partitions", array);
    char* bytes = nullptr;
    uint32_t length = 0;
    // `plist_to_bin` allocates the output, which is released with `std::free` once copied.
    plist_to_bin(dictionary, &bytes, &length);
    std::string out(bytes, length);
    std::free(bytes);
    plist_free(dictionary);
    return out;
}

// A well-formed hash partition: "cdhash:" followed by 40 lowercase hex digits.
std::string cdhash(char digit) { return "cdhash:" + std::string(40, digit); }

struct Reading {
    bool ok;
    std::vector<std::string> hashes;
};

// Reads one description into a list that already holds garbage beyond the
// count, as a caller's stack would.
Reading read(const std::string& description) {
    CFStringRef text =
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(description.data()),
                                static_cast<CFIndex>(description.size()), kCFStringEncodingUTF8,
                                false);
    MirlPartitionList list;
    std::memset(&list, 0, sizeof list);
    // `text` may be null if the bytes are not valid UTF-8. It is passed to the reader as is and
    // released only when it was created.
    Reading reading{readPartitionDescription(text, &list), {}};
    if (text != nullptr) {
        CFRelease(text);
    }
    // Copies only the first `count` entries as strings.
    for (uint64_t i = 0; i < list.count; ++i) {
        reading.hashes.emplace_back(list.entries[i]);
    }
    return reading;
}

}  // namespace

// Only hash partitions are kept, in order and without the prefix. Other partitions are skipped
// without failing. Uppercase hex encoding of the whole description is accepted.
TEST(PartitionDescription, ReadsHashesAndSkipsOtherPartitions) {
    const std::string mixed =
        partitionsXml({"teamid:ABCDE12345", cdhash('1'), "apple:", cdhash('f')});
    struct {
        const char* name;
        std::string description;
        std::vector<std::string> hashes;
    } const kCases[] = {
        {"lowercase hex", hexOf(mixed), {std::string(40, '1'), std::string(40, 'f')}},
        {"uppercase hex", hexOf(mixed, true), {std::string(40, '1'), std::string(40, 'f')}},
        {"team identifier only", hexOf(partitionsXml({"teamid:ABCDE12345"})), {}},
        {"a 128-character partition",
         hexOf(partitionsXml({"teamid:" + std::string(121, 'A')})),
         {}},
        {"the prefix alone is not a hash", hexOf(partitionsXml({"cdhash"})), {}},
    };
    // Each case must succeed and yield exactly its hashes. An empty vector means success with no
    // hashes.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Reading reading = read(c.description);
        EXPECT_TRUE(reading.ok);
        EXPECT_EQ(reading.hashes, c.hashes);
    }
}

// Every case must make the reading fail. Compared with the first test, these set the bounds: at
// most 64 partitions, at most 128 characters each, XML only, one "Partitions" key, and lowercase,
// unique, 40-digit hashes.
TEST(PartitionDescription, RefusesEveryMalformedDescription) {
    const std::string good = hexOf(partitionsXml({cdhash('a')}));
    // 65 partitions, one more than the 64-entry limit.
    std::vector<std::string> sixtyFive(65, "apple:");
    const struct {
        const char* name;
        std::string description;
    } kCases[] = {
        {"empty", ""},
        {"one character", "3"},
        {"odd length", good + "0"},
        {"a non-hex character", "zz" + good.substr(2)},
        {"a space", " " + good.substr(1)},
        {"not ASCII", "\xc3\xa9" "00"},
        {"longer than 32768 characters", hexOf(partitionsXml({cdhash('a')}) +
                                               std::string(16384, ' '))},
        {"not a property list", hexOf("Partitions = (apple:)")},
        {"binary property list", hexOf(partitionsBinary({cdhash('a')}))},
        {"an array at the top", hexOf(xml("<array><string>apple:</string></array>"))},
        {"a second key", hexOf(xml("<dict><key>Partitions</key><array><string>apple:</string>"
                                   "</array><key>x</key><true/></dict>"))},
        {"another key", hexOf(xml("<dict><key>partitions</key><array><string>apple:</string>"
                                  "</array></dict>"))},
        {"empty array", hexOf(partitionsXml({}))},
        {"65 partitions", hexOf(partitionsXml(sixtyFive))},
        {"a 129-character partition", hexOf(partitionsXml({"teamid:" + std::string(122, 'A')}))},
        {"an empty partition", hexOf(partitionsXml({""}))},
        {"a number among the partitions",
         hexOf(xml("<dict><key>Partitions</key><array><integer>7</integer></array></dict>"))},
        {"duplicate hash", hexOf(partitionsXml({cdhash('b'), "apple:", cdhash('b')}))},
        {"uppercase hash", hexOf(partitionsXml({cdhash('B')}))},
        {"short hash", hexOf(partitionsXml({"cdhash:" + std::string(39, 'c')}))},
        {"long hash", hexOf(partitionsXml({"cdhash:" + std::string(41, 'c')}))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read(c.description).ok);
    }
}

// Exactly 64 hashes are accepted and fill the list.
TEST(PartitionDescription, SixtyFourHashesFillTheList) {
    std::vector<std::string> partitions;
    for (int i = 0; i < 64; ++i) {
        char hash[41];
        // `%040x` zero-pads the index to 40 hex digits. For i = 63 that gives 38 zeros followed by
        // "3f", as the last check expects.
        std::snprintf(hash, sizeof hash, "%040x", i);
        partitions.push_back(std::string("cdhash:") + hash);
    }
    const Reading reading = read(hexOf(partitionsXml(partitions)));
    ASSERT_TRUE(reading.ok);
    ASSERT_EQ(reading.hashes.size(), 64u);
    EXPECT_EQ(reading.hashes.back(), std::string(38, '0') + "3f");
}
