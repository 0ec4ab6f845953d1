// Start-up and process lifecycle of the real helper: every refused start
// prints one exact line and leaves nothing behind; a stop signal ends a
// running helper with status 0, its connections shut and its socket removed.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "E2ESupport.hpp"

namespace mirl::e2e {
namespace {

static_assert(std::string_view("5e1f0c2a9b7d4e3f8a6c1b2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f")
                  .size() == 64);

// Where a start-up case puts its socket, relative to a private directory.
enum class Place {
    privateDir,   // <private>/helper.sock: a valid place
    tooLong,      // a path of more than 102 bytes
    openParent,   // a directory of mode 0755
    missingParent,
    occupied,     // a regular file already sits at the path
};

struct StartCase {
    const char* name;
    // Arguments after the program name; "$SOCKET" stands for the socket path.
    std::vector<std::string> arguments;
    Place place = Place::privateDir;
    // The capability written to descriptor 3; none leaves descriptor 3 closed.
    std::optional<std::string> capability = kCapability;
    std::vector<std::string> environment;
    // Run as root (only possible when the tests run as root).
    bool asRoot = false;
    const char* code;
};

const StartCase kStartCases[] = {
    {"NoArguments", {}, Place::privateDir, kCapability, {}, false, "usage"},
    {"SocketFlagWithoutPath", {"--socket"}, Place::privateDir, kCapability, {}, false, "usage"},
    {"PathBeforeFlag", {"$SOCKET", "--socket"}, Place::privateDir, kCapability, {}, false, "usage"},
    {"ExtraArgument", {"--socket", "$SOCKET", "--verbose"}, Place::privateDir, kCapability, {},
     false, "usage"},
    {"MisspelledFlag", {"--sock", "$SOCKET"}, Place::privateDir, kCapability, {}, false, "usage"},
    {"DescriptorThreeClosed", {"--socket", "$SOCKET"}, Place::privateDir, std::nullopt, {}, false,
     "bootstrap"},
    {"CapabilityTooShort", {"--socket", "$SOCKET"}, Place::privateDir, kCapability.substr(0, 63),
     {}, false, "bootstrap"},
    {"CapabilityTooLong", {"--socket", "$SOCKET"}, Place::privateDir, kCapability + "0", {}, false,
     "bootstrap"},
    {"CapabilityNotLowerHex", {"--socket", "$SOCKET"}, Place::privateDir,
     "5E1F" + kCapability.substr(4), {}, false, "bootstrap"},
    {"PathTooLong", {"--socket", "$SOCKET"}, Place::tooLong, kCapability, {}, false,
     "socket_path"},
    {"ParentNotPrivate", {"--socket", "$SOCKET"}, Place::openParent, kCapability, {}, false,
     "socket_path"},
    {"ParentMissing", {"--socket", "$SOCKET"}, Place::missingParent, kCapability, {}, false,
     "socket_path"},
    {"RunningAsRoot", {"--socket", "$SOCKET"}, Place::privateDir, kCapability, {}, true,
     "socket_path"},
    {"SomethingAtThePath", {"--socket", "$SOCKET"}, Place::occupied, kCapability, {}, false,
     "socket_exists"},
    {"UnknownDesktop", {"--socket", "$SOCKET"}, Place::privateDir, kCapability,
     {"MIRL_DESKTOP=carbon"}, false, "startup_failed"},
    {"UnreadableScene", {"--socket", "$SOCKET"}, Place::privateDir, kCapability,
     {"MIRL_DESKTOP=virtual", "MIRL_DESKTOP_SCENE=/nonexistent/scene.json"}, false,
     "startup_failed"},
#ifdef MIRL_HAVE_X11
    // No X server answers on display 97.
    {"UnreachableDisplay", {"--socket", "$SOCKET"}, Place::privateDir, kCapability,
     {"MIRL_DESKTOP=x11", "DISPLAY=:97"}, false, "display_unavailable"},
#endif
};

void PrintTo(const StartCase& test, std::ostream* out) { *out << test.name; }

class StartupFailure : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartupFailure, PrintsOneLineExitsOneAndLeavesNoSocket) {
    const StartCase& test = GetParam();
    if (test.asRoot && !runningAsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    PrivateDirectory home;
    std::string socket = home / "helper.sock";
    switch (test.place) {
        case Place::privateDir:
            break;
        case Place::tooLong:
            socket = home / (std::string(110, 'x') + ".sock");
            break;
        case Place::openParent:
            std::filesystem::create_directory(home / "open");
            ::chmod((home / "open").c_str(), 0755);
            if (runningAsRoot()) {
                ASSERT_EQ(::chown((home / "open").c_str(), helperUser().uid, helperUser().gid), 0);
            }
            socket = home / "open/helper.sock";
            break;
        case Place::missingParent:
            socket = home / "missing/helper.sock";
            break;
        case Place::occupied:
            std::ofstream(socket) << "not a socket";
            break;
    }
    std::vector<std::string> arguments;
    for (const auto& argument : test.arguments) {
        arguments.push_back(argument == "$SOCKET" ? socket : argument);
    }
    std::string stderrPath = home / "stderr.txt";
    std::vector<std::string> environment = test.environment;
    environment.push_back("MIRL_DESKTOP_CONTROL=");
    pid_t pid = spawnHelper(arguments, test.capability, environment, stderrPath,
                            test.asRoot ? SpawnAs::root : SpawnAs::helperUser);
    std::optional<int> status = reap(pid, 20s);
    ASSERT_TRUE(status) << "the helper did not end";
    EXPECT_EQ(exitText(*status), "exit 1");
    EXPECT_EQ(readFile(stderrPath), std::string("Mirl Helper: ") + test.code + "\n");

    struct stat info {};
    if (test.place == Place::occupied) {
        // What was there stays there, untouched.
        ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(readFile(socket), "not a socket");
    } else {
        EXPECT_FALSE(exists(socket)) << socket;
    }
    // Nothing else was left in the directory either.
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "stderr.txt" || name == "open" || name == "helper.sock") << name;
        EXPECT_FALSE(entry.is_socket()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, StartupFailure, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
    const char* name;
    int signal;
};

const SignalCase kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

void PrintTo(const SignalCase& test, std::ostream* out) { *out << test.name; }

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, ShutsConnectionsRemovesTheSocketAndExitsZero) {
    RunningHelper helper;
    auto first = helper.connect();
    auto second = helper.connect();
    Response status = first.request("status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(*status.result->find("state"), JSONValue("idle"));
    std::string socket = helper.socketPath();
    ASSERT_TRUE(exists(socket));

    std::optional<int> ended = helper.stop(GetParam().signal);
    ASSERT_TRUE(ended) << "the helper did not end";
    EXPECT_EQ(exitText(*ended), "exit 0");
    EXPECT_EQ(helper.standardError(), "");
    EXPECT_FALSE(exists(socket));
    // Both connections were shut: whatever was queued before the shutdown
    // may still arrive, then the stream ends.
    for (auto* connection : {&first, &second}) {
        while (auto frame = connection->readFrame(5s)) {
        }
        EXPECT_TRUE(connection->closedWithoutData(1s));
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, StopSignal, ::testing::ValuesIn(kSignals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirl::e2e
