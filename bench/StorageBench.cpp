// Storage figures:
//   owned_read_ns            an owned keychain read from another image, ns/call
//   owned_read_vs_delegated  that, divided by a delegated read of a stand-in item
//   bootstrap_vs_spawn       MirlReadBootstrap with a trivial child, divided by a
//                            bare posix_spawn + pipe read + waitpid of that child

#include "MirlPlatformKeychain.h"
#include "MirlStorageProvider.hpp"

#include <Security/Security.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

// Defined in the separate reader library; both read benchmarks go through it, so each call binds
// through the loader.
extern "C" OSStatus storageBenchRead(CFDictionaryRef query);

namespace {

// Builds a query for one generic password by service and account that returns data and attributes
// and fails instead of prompting; the caller owns the result and must CFRelease it.
CFDictionaryRef readQuery(const char* serviceName, const char* accountName) {
    CFStringRef service = CFStringCreateWithCString(nullptr, serviceName, kCFStringEncodingUTF8);
    CFStringRef account = CFStringCreateWithCString(nullptr, accountName, kCFStringEncodingUTF8);
    const void* keys[] = {kSecClass,      kSecAttrService,      kSecAttrAccount,
                          kSecMatchLimit, kSecReturnData,       kSecReturnAttributes,
                          kSecUseAuthenticationUI};
    const void* values[] = {kSecClassGenericPassword, service,        account,
                            kSecMatchLimitOne,        kCFBooleanTrue, kCFBooleanTrue,
                            kSecUseAuthenticationUIFail};
    CFDictionaryRef query = CFDictionaryCreate(nullptr, keys, values, 7,
                                               &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    // The dictionary retains both strings through its value callbacks, so these references can be
    // dropped here.
    CFRelease(service);
    CFRelease(account);
    return query;
}

// Stops at the first failing read; SkipWithError marks the run as errored, so Collector ignores it
// and main prints neither owned figure.
void BM_OwnedRead(benchmark::State& state) {
    CFDictionaryRef query = readQuery("Mirl Safe Storage", "Mirl");
    for (auto _ : state) {
        if (storageBenchRead(query) != errSecSuccess) {
            state.SkipWithError("owned read failed");
            break;
        }
    }
    CFRelease(query);
}

void BM_DelegatedRead(benchmark::State& state) {
    // This service and account match the item that main adds to the throwaway store before the
    // benchmarks run.
    CFDictionaryRef query = readQuery("Bench Other Service", "someone");
    for (auto _ : state) {
        if (storageBenchRead(query) != errSecSuccess) {
            state.SkipWithError("delegated read failed");
            break;
        }
    }
    CFRelease(query);
}

bool runBootstrap(char* const* arguments, char* const* environment, unsigned char* buffer,
                  size_t capacity) {
    const MirlBootstrapResult r =
        MirlReadBootstrap(arguments[0], arguments, environment, buffer, capacity, 10000);
    // Success needs exactly 44 bytes, the size of the packet the child writes on descriptor 3.
    return r.ok && r.length == 44;
}

// The same child started and read the plain way: blocking read to the end,
// then a blocking wait.
bool runBareSpawn(char* const* arguments, char* const* environment, unsigned char* buffer,
                  size_t capacity) {
    int ends[2];
    // Both ends are close-on-exec; the dup2 below gives the child a new descriptor 3 without that
    // flag, so the child keeps only the write end.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or read would never see end of file after the child
    // exits and the loop would block.
    close(ends[1]);
    size_t length = 0;
    // got starts at 1 only to enter the loop. The loop ends on end of file, on an error, or on a
    // full buffer, where a zero-length read returns 0. It is skipped entirely if the spawn failed.
    for (ssize_t got = 1; spawned == 0 && got > 0;) {
        got = read(ends[0], buffer + length, capacity - length);
        length += got > 0 ? static_cast<size_t>(got) : 0;
    }
    close(ends[0]);
    int status = 0;
    // waitpid reaps the child; its exit status is not checked.
    return spawned == 0 && waitpid(pid, &status, 0) == pid && length == 44;
}

// Alternates the two launches so that both see the same machine load, and
// reports their summed times as counters.
void BM_BootstrapAgainstSpawn(benchmark::State& state) {
    std::string program = MIRL_PACKET_CHILD;
    char* arguments[] = {program.data(), nullptr};
    char* environment[] = {nullptr};
    unsigned char buffer[mirl::storage::kPacketCapacity];
    double bootstrapSeconds = 0;
    double spawnSeconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool bootstrapped = runBootstrap(arguments, environment, buffer, sizeof buffer);
        const auto middle = Clock::now();
        const bool spawned = runBareSpawn(arguments, environment, buffer, sizeof buffer);
        const auto end = Clock::now();
        // A failure in either launch ends the run as errored, so no launch ratio is reported.
        if (!bootstrapped || !spawned) {
            state.SkipWithError("launch failed");
            break;
        }
        bootstrapSeconds += std::chrono::duration<double>(middle - start).count();
        spawnSeconds += std::chrono::duration<double>(end - middle).count();
    }
    // Summed rather than averaged: Collector divides one total by the other, which equals the
    // ratio of the mean times.
    state.counters["bootstrap_s"] = bootstrapSeconds;
    state.counters["spawn_s"] = spawnSeconds;
}

BENCHMARK(BM_OwnedRead);
BENCHMARK(BM_DelegatedRead);
// Real time, because the work happens in child processes, whose time this process's CPU clock
// would not count.
BENCHMARK(BM_BootstrapAgainstSpawn)->UseRealTime();

// Keeps each benchmark's time per iteration in nanoseconds, and the
// launch comparison's ratio.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Only plain iteration runs without errors are kept; aggregate rows from repetitions
            // are skipped.
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                // Converts the real time per iteration from the run's unit to nanoseconds: for a
                // run in milliseconds, 2.5 × 1e9 / 1e3 gives 2,500,000 ns.
                nanoseconds[run.run_name.function_name] =
                    run.GetAdjustedRealTime() *
                    benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                    benchmark::GetTimeUnitMultiplier(run.time_unit);
                const auto bootstrap = run.counters.find("bootstrap_s");
                const auto spawn = run.counters.find("spawn_s");
                if (bootstrap != run.counters.end() && spawn != run.counters.end() &&
                    spawn->second.value > 0) {
                    // Only the launch comparison carries both counters, and the spawn total must
                    // be positive to divide by.
                    launchRatio = bootstrap->second.value / spawn->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
    double launchRatio = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // The delegated reads go to a throwaway store with one item in it.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("mirl-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // Set before the item is added, so both the add and the delegated reads use the file in this
    // per-process folder.
    MirlKeychainSetStorePath((folder / "store.sqlite").c_str());
    {
        CFStringRef service =
            CFStringCreateWithCString(nullptr, "Bench Other Service", kCFStringEncodingUTF8);
        CFStringRef account = CFStringCreateWithCString(nullptr, "someone", kCFStringEncodingUTF8);
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("secret"), 6);
        const void* keys[] = {kSecClass, kSecAttrService, kSecAttrAccount, kSecValueData};
        const void* values[] = {kSecClassGenericPassword, service, account, data};
        CFDictionaryRef item = CFDictionaryCreate(nullptr, keys, values, 4,
                                                  &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks);
        // The result is not checked; if the add fails, the delegated reads fail and
        // owned_read_vs_delegated is not printed.
        SecItemAdd(item, nullptr);
        // The dictionary holds its own references, so all four objects are released.
        for (CFTypeRef o : {static_cast<CFTypeRef>(item), static_cast<CFTypeRef>(service),
                            static_cast<CFTypeRef>(account), static_cast<CFTypeRef>(data)}) {
            CFRelease(o);
        }
    }
    unsigned char key[32];
    for (unsigned i = 0; i < sizeof key; ++i) {
        // A fixed key pattern; each byte wraps, so byte 20 is 260 mod 256 = 4.
        key[i] = static_cast<unsigned char>(i * 13);
    }
    const MirlStoragePassword entry{"Mirl", key, sizeof key};
    // Exits with status 1 unless the provider reports the one entry back.
    if (MirlStorageProviderInitialize(&entry, 1) != 1) {
        std::fprintf(stderr, "provider did not take the key\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    MirlKeychainSetStorePath(nullptr);
    std::filesystem::remove_all(folder);

    auto& ns = collector.nanoseconds;
    // The table may end in a colour reset without a line feed; the figures
    // must start lines of their own.
    std::printf("\n");
    // Each figure is printed only when the runs it needs finished without error.
    if (ns.count("BM_OwnedRead") != 0) {
        std::printf("owned_read_ns %.1f\n", ns["BM_OwnedRead"]);
    }
    if (ns.count("BM_OwnedRead") != 0 && ns.count("BM_DelegatedRead") != 0) {
        std::printf("owned_read_vs_delegated %.4f\n", ns["BM_OwnedRead"] / ns["BM_DelegatedRead"]);
    }
    if (collector.launchRatio > 0) {
        std::printf("bootstrap_vs_spawn %.3f\n", collector.launchRatio);
    }
    return 0;
}
