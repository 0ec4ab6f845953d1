// Figures for the helper's start:
//   helper_start_ms              median time from launching MirlsHelper (on
//                                the virtual desktop's demo scene) to an
//                                answered "status" over its socket: launch,
//                                capability on descriptor 3, connect, hello,
//                                one sealed request
//   helper_start_vs_test_server  the same median over that of the service test
//                                program (the socket server and service over
//                                a stand-in driver), measured in the same run
// The helper refuses root, so when started as root the program copies both
// programs where "nobody" can reach them and then becomes "nobody".
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Figures.hpp"
#include "HelperConnection.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kToken = "7a3c9e1f5b2d4c6e8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f";

struct Programs {
    std::string directory;
    std::string helper;
    std::string testServer;
};

Programs& programs() {
    static Programs instance;
    return instance;
}

void copyPrograms() {
    Programs& copy = programs();
    copy.directory = "/tmp/mirl-bench-start-XXXXXX";
    if (::mkdtemp(copy.directory.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    ::chmod(copy.directory.c_str(), 0755);
    copy.helper = copy.directory + "/MirlsHelper";
    copy.testServer = copy.directory + "/ServiceTestHelper";
    std::filesystem::copy_file(MIRL_HELPER, copy.helper);
    std::filesystem::copy_file(MIRL_TEST_SERVER, copy.testServer);
    ::chmod(copy.helper.c_str(), 0755);
    ::chmod(copy.testServer.c_str(), 0755);
    if (::geteuid() == 0) {
        // So that "nobody" can remove the copies again at the end.
        const passwd* nobody = ::getpwnam("nobody");
        if (::chown(copy.directory.c_str(), nobody ? nobody->pw_uid : 65534,
                    nobody ? nobody->pw_gid : 65534) != 0) {
            std::perror("chown");
        }
    }
}

void becomeUnprivileged() {
    if (::geteuid() != 0) {
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    uid_t uid = nobody ? nobody->pw_uid : 65534;
    gid_t gid = nobody ? nobody->pw_gid : 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        std::perror("dropping root");
        std::exit(1);
    }
}

double median(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Launches `program` as the host app does and times it to an answered
// "status"; the helper is stopped again outside the timed part.
double startToStatusMs(const std::string& program) {
    mirl::host::HelperProcess::Options options;
    options.executable = program;
    options.token = kToken;
    options.dieWithParent = true;
    options.environment = {"MIRL_DESKTOP=virtual", "MIRL_DESKTOP_SCENE=", "MIRL_DESKTOP_CONTROL="};
    auto start = Clock::now();
    auto helper = mirl::host::HelperProcess::launch(options);
    while (true) {
        try {
            auto connection = mirl::host::HelperConnection::connect(helper.socketPath());
            connection.hello(kToken);
            if (!connection.request("status").ok) {
                std::fprintf(stderr, "status failed\n");
                std::exit(1);
            }
            break;
        } catch (const std::system_error&) {
            // Not listening yet.
        }
        if (Clock::now() - start > std::chrono::seconds(30)) {
            std::fprintf(stderr, "%s did not start\n", program.c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    helper.terminate();
    return elapsed;
}

// The two programs start in turns, so that a change in the machine's load
// falls on both alike.
void startInTurns(benchmark::State& state) {
    std::vector<double> helper, testServer;
    for (auto _ : state) {
        helper.push_back(startToStatusMs(programs().helper));
        testServer.push_back(startToStatusMs(programs().testServer));
    }
    state.counters["helper_median_ms"] = median(helper);
    state.counters["test_server_median_ms"] = median(testServer);
}
BENCHMARK(startInTurns)->Name("start_to_status")->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    copyPrograms();
    becomeUnprivileged();
    int status = mirl::bench::runAndReport(argc, argv, [](const auto& values) {
        double helper = values.at("start_to_status/helper_median_ms");
        mirl::bench::print("helper_start_ms", helper);
        mirl::bench::print("helper_start_vs_test_server",
                           helper / values.at("start_to_status/test_server_median_ms"));
    });
    std::error_code ignored;
    std::filesystem::remove_all(programs().directory, ignored);
    return status;
}
