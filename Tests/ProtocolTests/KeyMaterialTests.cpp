// Key material must not outlive its use: no heap block the channel or the
// capability reader frees may still hold a piece of the session key or of
// the capability. This executable replaces the global operator new and
// delete so that, while a test watches, every block freed is searched for
// the secret before it goes back to the allocator.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Failures.hpp"
#include "HelperChannel.hpp"
#include "SocketServer.hpp"

namespace {

// Any run of this many bytes of a watched secret counts as a copy of it.
constexpr std::size_t kWindow = 8;

std::atomic<bool> gWatching{false};
std::vector<std::string>* gSecrets = nullptr;
std::atomic<int> gLeftovers{0};

void inspect(void* block) noexcept {
    if (block == nullptr || !gWatching.load(std::memory_order_relaxed)) {
        return;
    }
    const std::size_t size = malloc_usable_size(block);
    for (const std::string& secret : *gSecrets) {
        for (std::size_t at = 0; at + kWindow <= secret.size(); ++at) {
            if (memmem(block, size, secret.data() + at, kWindow) != nullptr) {
                gLeftovers.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }
}

void* allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void release(void* block) noexcept {
    inspect(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}

namespace mirl {
namespace {

// Counts the freed blocks that still held a piece of `secrets` while
// `action` ran.
template <typename Action>
int leftoversOf(std::vector<std::string> secrets, Action&& action) {
    gSecrets = &secrets;
    gLeftovers = 0;
    gWatching = true;
    action();
    gWatching = false;
    gSecrets = nullptr;
    return gLeftovers.load();
}

// The control: the watch does see a freed copy of a secret.
TEST(KeyMaterialTest, TheWatchSeesAFreedCopy) {
    const std::string secret(64, 'k');
    EXPECT_EQ(leftoversOf({secret}, [&] { std::string copy = secret; }), 1);
}

TEST(KeyMaterialTest, ChannelKeyIsWipedWhenTheChannelEndsAndNotCopiedByMoves) {
    const std::string key = "5e55104b6e7c0ffee0ddba11cafebabe0123456789abcdef5e55104b6e7c0ff1";
    const std::string other = "0da7ab1efeedface99887766554433221100aabbccddeeff0da7ab1efeedfac2";
    const std::string shortKey = "c0ffee5bad5eed";
    int leftovers = leftoversOf({key, other, shortKey}, [&] {
        std::optional<HelperChannel> first;
        first.emplace(std::string(key), "server");
        std::string frame = first->seal("{\"event\":\"heartbeat\"}");
        HelperChannel moved(std::move(*first));
        first.reset();
        HelperChannel target(std::string(other), "client");
        target = std::move(moved);
        HelperChannel small(std::string(shortKey), "client");
        HelperChannel smallMoved(std::move(small));
    });
    EXPECT_EQ(leftovers, 0);
}

// Each record of a sequenced-packet pair arrives as one read, so the reader
// sees the capability in exactly these pieces.
std::variant<std::string, HelperFailure> readInPieces(const std::vector<std::string>& pieces,
                                                      std::vector<std::string> secrets,
                                                      int& leftovers) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    for (const std::string& piece : pieces) {
        EXPECT_EQ(::send(fds[1], piece.data(), piece.size(), 0),
                  static_cast<ssize_t>(piece.size()));
    }
    ::close(fds[1]);
    std::variant<std::string, HelperFailure> result{std::string()};
    leftovers = leftoversOf(std::move(secrets), [&] {
        try {
            result = SocketServer::inheritedToken(fds[0]);
        } catch (const HelperFailure& failure) {
            ::close(fds[0]);
            result = failure;
        }
    });
    return result;
}

TEST(KeyMaterialTest, CapabilityBuffersAreWipedOnEveryPath) {
    const std::string good = "ca9ab111770c0ffee5eed5a1ad0123456789abcdefca9ab111770c0ffee5eed5";
    std::string upper = good;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<HelperFailure> expected;
    } kCases[] = {
        {"whole", {good}, std::nullopt},
        {"in pieces", {good.substr(0, 20), good.substr(20, 20), good.substr(40)}, std::nullopt},
        {"one byte at a time first",
         {good.substr(0, 1), good.substr(1, 7), good.substr(8)},
         std::nullopt},
        {"uppercase", {upper}, failure::bootstrapInvalid},
        {"too long in pieces",
         {good.substr(0, 30), good.substr(30) + "ab"},
         failure::bootstrapInvalid},
        {"too short", {good.substr(0, 40), good.substr(40, 23)}, failure::bootstrapInvalid},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        int leftovers = -1;
        auto result = readInPieces(c.pieces, {good, upper}, leftovers);
        EXPECT_EQ(leftovers, 0);
        if (c.expected) {
            ASSERT_TRUE(std::holds_alternative<HelperFailure>(result));
            EXPECT_EQ(std::get<HelperFailure>(result), *c.expected);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), good);
        HelperChannel::wipe(std::get<std::string>(result));
    }
}

}  // namespace
}  // namespace mirl
