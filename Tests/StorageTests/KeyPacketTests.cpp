// Key packets and the pending packet: every accepted shape and every
// rejection path of the decoder, and the wipe of the packet buffer.

#include "MirlStorageProvider.hpp"
#include "ProviderInternal.hpp"
#include "StorageTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace storage_test;

namespace {

struct Decoded {
    bool ok;
    size_t count;
    MirlStoragePassword entries[2];
};

Decoded decode(const Bytes& packet) {
    Decoded d{};
    // Sentinels show that a rejected decode leaves the array untouched.
    d.entries[0].account = "untouched";
    d.entries[1].account = "untouched";
    d.count = 99;
    d.ok = MirlStorageDecodePacket(packet.data(), packet.size(), d.entries, &d.count);
    return d;
}

Bytes withByte(Bytes packet, size_t index, uint8_t value) {
    packet[index] = value;
    return packet;
}

Bytes appended(Bytes packet, Bytes tail) {
    packet.insert(packet.end(), tail.begin(), tail.end());
    return packet;
}

Bytes truncated(Bytes packet, size_t size) {
    packet.resize(size);
    return packet;
}

}  // namespace

TEST(KeyPacket, DecodesOneAndTwoKeysInPacketOrder) {
    const Bytes k32 = filledKey(32, 1);
    const Bytes kMax = filledKey(1024, 9);
    const Bytes kOne = filledKey(1, 200);
    struct {
        const char* name;
        std::vector<PacketEntry> entries;
        size_t packetSize;
    } const kCases[] = {
        {"one 32-byte key in slot 0", {{0, k32}}, 44},
        {"smallest packet", {{0, kOne}}, 13},
        {"slot 1 alone", {{1, k32}}, 44},
        {"two keys, slot 1 first", {{1, kOne}, {0, k32}}, 9 + 4 + 35},
        {"largest packet", {{0, kMax}, {1, kMax}}, 2063},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes packet = keyPacket(c.entries);
        ASSERT_EQ(packet.size(), c.packetSize);
        const Decoded d = decode(packet);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.count, c.entries.size());
        for (size_t i = 0; i < d.count; ++i) {
            EXPECT_STREQ(d.entries[i].account, c.entries[i].slot == 0 ? "Mirl" : "Mirl Key");
            ASSERT_EQ(d.entries[i].length, c.entries[i].key.size());
            EXPECT_EQ(0, std::memcmp(d.entries[i].bytes, c.entries[i].key.data(),
                                     c.entries[i].key.size()));
            // The entries point into the packet itself; nothing is copied.
            EXPECT_GE(d.entries[i].bytes, packet.data());
            EXPECT_LT(d.entries[i].bytes, packet.data() + packet.size());
        }
    }
}

TEST(KeyPacket, RejectsEveryMalformedPacket) {
    const Bytes one = keyPacket({{0, filledKey(32, 3)}});
    const Bytes two = keyPacket({{0, filledKey(16, 3)}, {1, filledKey(16, 4)}});
    struct {
        const char* name;
        Bytes packet;
    } const kCases[] = {
        {"one trailing byte", appended(one, {0})},
        {"one byte short", truncated(one, one.size() - 1)},
        {"same slot twice", withByte(two, 9 + 3 + 16, 0)},
        {"slot 2", withByte(one, 9, 2)},
        {"key length 0", withByte(withByte(one, 10, 0), 11, 0)},
        {"key length 1025", keyPacket({{0, filledKey(1025, 1)}})},
        {"count 0", withByte(one, 8, 0)},
        {"count 3", withByte(two, 8, 3)},
        {"count 2 with one entry", withByte(one, 8, 2)},
        {"wrong magic", withByte(one, 6, '2')},
        {"magic without its zero byte", withByte(one, 7, ' ')},
        {"second entry header cut off", appended(withByte(one, 8, 2), {1, 0})},
        {"key longer than the rest", withByte(one, 11, 33)},
        {"pending packet", pendingPacket()},
        {"pending packet plus a byte", appended(pendingPacket(), {0})},
        {"empty", {}},
        {"2064 bytes", appended(keyPacket({{0, filledKey(1024, 1)}, {1, filledKey(1024, 2)}}),
                                {0})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.packet);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.count, 0u);
        EXPECT_STREQ(d.entries[0].account, "untouched");
        EXPECT_STREQ(d.entries[1].account, "untouched");
    }
}

TEST(KeyPacket, RejectsNullArguments) {
    const Bytes packet = keyPacket({{0, filledKey(32, 3)}});
    MirlStoragePassword entries[2] = {};
    size_t count = 7;
    EXPECT_FALSE(MirlStorageDecodePacket(nullptr, packet.size(), entries, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(MirlStorageDecodePacket(packet.data(), packet.size(), nullptr, &count));
    EXPECT_FALSE(MirlStorageDecodePacket(packet.data(), packet.size(), entries, nullptr));
}

TEST(PendingPacket, AcceptsOnlyTheExactNineBytes) {
    const Bytes pending = pendingPacket();
    struct {
        const char* name;
        Bytes packet;
        bool expected;
    } const kCases[] = {
        {"pending packet", pending, true},
        {"followed by a byte", appended(pending, {1}), false},
        {"one byte short", truncated(pending, 8), false},
        {"last byte 0", withByte(pending, 8, 0), false},
        {"last byte 2", withByte(pending, 8, 2), false},
        {"key magic", withByte(pending, 5, 'K'), false},
        {"key packet", keyPacket({{0, filledKey(1, 1)}}), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MirlStoragePendingPacket(c.packet.data(), c.packet.size()), c.expected);
    }
    EXPECT_FALSE(MirlStoragePendingPacket(nullptr, 9));
}

TEST(PacketWipe, OverwritesEveryByteOfALiveBuffer) {
    auto buffer = std::make_unique<unsigned char[]>(mirl::storage::kPacketCapacity);
    const Bytes packet = keyPacket({{0, filledKey(1024, 5)}, {1, filledKey(1024, 6)}});
    std::memcpy(buffer.get(), packet.data(), packet.size());
    mirl::storage::wipe(buffer.get(), mirl::storage::kPacketCapacity);
    for (size_t i = 0; i < mirl::storage::kPacketCapacity; ++i) {
        ASSERT_EQ(buffer[i], 0) << "byte " << i;
    }
}
