// The bootstrap launch with real Node.js children: packet sizes at and past
// the buffer, bad exits, children that outlive the time limit, obey or ignore
// SIGTERM, or close descriptor 3 early and keep running.

#include "MirlStorageProvider.hpp"
#include "StorageTestSupport.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

using namespace storage_test;

namespace {

constexpr int32_t kQuick = 10000;  // ends long before this when the child exits
constexpr int32_t kDeadline = 3000;

struct Launch {
    MirlBootstrapResult result;
    std::vector<unsigned char> buffer;
};

Launch launch(const std::string& folder, const std::string& source, int32_t limit,
              size_t capacity = mirl::storage::kPacketCapacity) {
    const std::string script = folder + "/child.mjs";
    writeFile(script, source);
    std::string program = MIRL_NODE_PATH;
    std::string scriptArgument = script;
    std::string path = "PATH=/usr/bin:/bin";
    char* arguments[] = {program.data(), scriptArgument.data(), nullptr};
    char* environment[] = {path.data(), nullptr};
    Launch l;
    l.buffer.assign(capacity, 0xAA);
    l.result = MirlReadBootstrap(program.c_str(), arguments, environment, l.buffer.data(),
                                 capacity, limit);
    return l;
}

std::string writesThenRuns(const Bytes& packet, const std::string& afterwards,
                           const std::string& before = "") {
    return "import fs from 'node:fs';\n" + before + "\nfs.writeSync(3, Buffer.from('" +
           hex(packet) + "', 'hex'));\nfs.closeSync(3);\n" + afterwards + "\n";
}

bool allZero(const std::vector<unsigned char>& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace

TEST(BootstrapLaunch, ChildOutcomes) {
    const Bytes packet = keyPacket({{0, filledKey(32, 1)}});
    const Bytes full(2063, 0x41);
    const Bytes over(2064, 0x41);
    const std::string keepRunning = "setInterval(() => {}, 1000);";
    struct {
        const char* name;
        std::string source;
        int32_t limit;
        bool ok;
        uint64_t length;
    } const kCases[] = {
        {"exactly 2063 bytes", scriptWriting(full), kQuick, true, 2063},
        {"2064 bytes", scriptWriting(over), kQuick, false, 0},
        {"no output", "process.exit(0);\n", kQuick, false, 0},
        {"status 1 after a valid packet", scriptWriting(packet, 1), kQuick, false, 0},
        {"killed by a signal after a valid packet",
         writesThenRuns(packet, "process.kill(process.pid, 'SIGKILL');"), kQuick, false, 0},
        {"closes descriptor 3 early and keeps running a while",
         writesThenRuns(packet, "setTimeout(() => process.exit(0), 400);"), kQuick, true,
         packet.size()},
        {"outlives the deadline and exits 0 on SIGTERM",
         writesThenRuns(packet, keepRunning, "process.on('SIGTERM', () => process.exit(0));"),
         kDeadline, true, packet.size()},
        {"outlives the deadline and dies of SIGTERM", writesThenRuns(packet, keepRunning),
         kDeadline, false, 0},
        {"outlives the deadline and ignores SIGTERM",
         writesThenRuns(packet, keepRunning, "process.on('SIGTERM', () => {});"), kDeadline,
         false, 0},
        {"never closes descriptor 3",
         "import fs from 'node:fs';\nfs.writeSync(3, Buffer.from('" + hex(packet) +
             "', 'hex'));\nprocess.on('SIGTERM', () => process.exit(0));\n" + keepRunning,
         kDeadline, false, 0},
    };
    TempDir folder;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Launch l = launch(folder.path(), c.source, c.limit);
        EXPECT_TRUE(l.result.spawned);
        // Whatever happened, the child was collected: no zombie is left.
        EXPECT_TRUE(l.result.reaped);
        EXPECT_EQ(l.result.ok, c.ok);
        EXPECT_EQ(l.result.length, c.length);
        if (!c.ok) {
            EXPECT_TRUE(allZero(l.buffer)) << "a failed read leaves the buffer zeroed";
        }
    }
}

TEST(BootstrapLaunch, DeliversThePacketBytesUnchanged) {
    const Bytes packet = keyPacket({{0, filledKey(1024, 3)}, {1, filledKey(700, 4)}});
    TempDir folder;
    const Launch l = launch(folder.path(), scriptWriting(packet), kQuick);
    ASSERT_TRUE(l.result.ok);
    ASSERT_EQ(l.result.length, packet.size());
    EXPECT_EQ(0, std::memcmp(l.buffer.data(), packet.data(), packet.size()));
}

TEST(BootstrapLaunch, ChildSeesOnlyItsArgumentsNullStreamsAndThePipe) {
    // A descriptor the parent leaves inheritable must still not reach the child.
    TempDir folder;
    const std::string marker = folder.path() + "/parent-only";
    writeFile(marker, "x");
    const int inheritable = open(marker.c_str(), O_RDONLY);
    ASSERT_GE(inheritable, 0);
    const std::string source = R"(import fs from 'node:fs';
const link = (fd) => { try { return fs.readlinkSync('/proc/self/fd/' + fd); } catch { return '-'; } };
const leaked = fs.readdirSync('/proc/self/fd').some((fd) => link(fd).endsWith('/parent-only'));
const report = [link(0), link(1), link(2), link(3).startsWith('pipe:') ? 'pipe' : link(3),
                String(leaked), String(process.argv.length)].join(',');
fs.writeSync(3, report);
fs.closeSync(3);
)";
    const Launch l = launch(folder.path(), source, kQuick);
    close(inheritable);
    ASSERT_TRUE(l.result.ok);
    const std::string report(l.buffer.begin(), l.buffer.begin() + l.result.length);
    EXPECT_EQ(report, "/dev/null,/dev/null,/dev/null,pipe,false,2");
}

TEST(BootstrapLaunch, RefusesBadArgumentsWithoutStartingAnything) {
    std::string program = MIRL_NODE_PATH;
    char* arguments[] = {program.data(), nullptr};
    char* environment[] = {nullptr};
    unsigned char buffer[16];
    struct {
        const char* name;
        const char* program;
        char* const* arguments;
        char* const* environment;
        unsigned char* buffer;
        size_t capacity;
        int32_t limit;
    } const kCases[] = {
        {"null program", nullptr, arguments, environment, buffer, sizeof buffer, 100},
        {"null arguments", program.c_str(), nullptr, environment, buffer, sizeof buffer, 100},
        {"null environment", program.c_str(), arguments, nullptr, buffer, sizeof buffer, 100},
        {"null buffer", program.c_str(), arguments, environment, nullptr, sizeof buffer, 100},
        {"zero capacity", program.c_str(), arguments, environment, buffer, 0, 100},
        {"zero time limit", program.c_str(), arguments, environment, buffer, sizeof buffer, 0},
        {"negative time limit", program.c_str(), arguments, environment, buffer, sizeof buffer,
         -5},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const MirlBootstrapResult r = MirlReadBootstrap(c.program, c.arguments, c.environment,
                                                        c.buffer, c.capacity, c.limit);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.spawned);
        EXPECT_FALSE(r.reaped);
        EXPECT_EQ(r.length, 0u);
    }
}

TEST(BootstrapLaunch, MissingProgramIsNotSpawned) {
    std::string program = "/nonexistent/mirl-host";
    char* arguments[] = {program.data(), nullptr};
    char* environment[] = {nullptr};
    std::vector<unsigned char> buffer(32, 0xAA);
    const MirlBootstrapResult r = MirlReadBootstrap(program.c_str(), arguments, environment,
                                                    buffer.data(), buffer.size(), 1000);
    EXPECT_FALSE(r.spawned);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(allZero(buffer));
}

namespace {

// One launch on a thread whose stack is memory this test owns, zeroed first,
// so that what the launch left in its dead stack frames can be read back.
struct StackRun {
    std::string program = MIRL_NODE_PATH;
    std::string script;
    unsigned char* stack = nullptr;
    size_t size = 0;
    std::vector<unsigned char> left;  // the stack as the launch left it
};

// Copies the stack right after the launch returns, before anything else runs
// on it, without calling anything that would build a frame over the dead
// ones. Reads memory the sanitizer considers dead, so it is not instrumented.
__attribute__((no_sanitize("address"))) void* launchOnOwnStack(void* argument) {
    auto* run = static_cast<StackRun*>(argument);
    std::vector<unsigned char> packet(mirl::storage::kPacketCapacity);
    char* arguments[] = {run->program.data(), run->script.data(), nullptr};
    std::string path = "PATH=/usr/bin:/bin";
    char* environment[] = {path.data(), nullptr};
    const volatile unsigned char* from = run->stack;
    unsigned char* to = run->left.data();
    const size_t size = run->size;
    MirlReadBootstrap(run->program.c_str(), arguments, environment, packet.data(), packet.size(),
                      kQuick);
    for (size_t i = 0; i < size; ++i) {
        to[i] = from[i];
    }
    return nullptr;
}

}  // namespace

TEST(BootstrapLaunch, NoByteOfAnOverlongPacketStaysInTheReadersStack) {
    // The byte past the buffer is read to learn that the packet is too long.
    // Three launches put three different values there; a stack slot holding
    // exactly those values in turn is that byte, left behind unwiped.
    constexpr size_t kStackSize = 1 << 20;
    void* memory = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    TempDir folder;
    const std::array<uint8_t, 3> kExtraBytes = {0xC3, 0x3C, 0x96};
    std::vector<std::vector<unsigned char>> stacks;
    for (const uint8_t extra : kExtraBytes) {
        Bytes output(mirl::storage::kPacketCapacity, 0x41);
        output.push_back(extra);
        StackRun run;
        run.script = folder.path() + "/overlong.mjs";
        writeFile(run.script, scriptWriting(output));
        run.stack = static_cast<unsigned char*>(memory);
        run.size = kStackSize;
        run.left.assign(kStackSize, 0);
        std::memset(memory, 0, kStackSize);
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        ASSERT_EQ(pthread_attr_setstack(&attributes, memory, kStackSize), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attributes, launchOnOwnStack, &run), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        stacks.push_back(std::move(run.left));
    }
    munmap(memory, kStackSize);
    size_t leftBehind = 0;
    for (size_t i = 0; i < kStackSize; ++i) {
        if (stacks[0][i] == kExtraBytes[0] && stacks[1][i] == kExtraBytes[1] &&
            stacks[2][i] == kExtraBytes[2]) {
            ++leftBehind;
        }
    }
    EXPECT_EQ(leftBehind, 0u);
}
