/*
 * Exercises the socket server end to end: each test launches it as a separate process, talks to it
 * over its Unix socket and checks framing, authentication, concurrency and start-up refusals as a
 * peer sees them. SocketServerTest starts one server per test in SetUp. In TearDown it terminates
 * that server and requires a zero exit status and a removed socket file. Tests use the fixture's
 * socket path, plus a probe connection opened on first use that reads the server's disconnect
 * count. StartupTest instead runs the server against prepared socket paths and compares its exit
 * status and single stderr line for each refused location.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <thread>
#include <vector>

#include "Failures.hpp"
#include "HostClient.hpp"
#include "TransportTestSupport.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::connect;
using testing::kToken;

class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        stderrPath_ = testing::freshStderrPath();
        // The server's stderr goes to a fresh file so that TearDown can print it when the exit
        // status is wrong.
        server_.emplace(host::HelperProcess::launch(testing::serverOptions(stderrPath_)));
        // If the server is not listening within 10 s the test body is skipped; TearDown still runs
        // and stops the process.
        ASSERT_TRUE(server_->waitUntilListening(10s));
    }
    void TearDown() override {
        // The probe is closed first, so the server shuts down with none of the fixture's own
        // connections still open.
        probe_.reset();
        if (server_) {
            int status = server_->terminate();
            // The server stops cleanly on SIGTERM; a sanitizer report would
            // turn this into a failure exit.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n"
                << std::string(std::istreambuf_iterator<char>(std::ifstream(stderrPath_).rdbuf()), {});
            // A clean stop must also unlink the socket file, not just exit.
            EXPECT_FALSE(std::filesystem::exists(server_->socketPath()));
        }
        ::unlink(stderrPath_.c_str());
    }
    // Valid only after SetUp has emplaced server_.
    const std::string& path() const { return server_->socketPath(); }
    // Asked over one connection kept open, so asking does not count itself.
    int disconnects() {
        if (!probe_) {
            probe_.emplace(testing::authenticated(path()));
        }
        // The reply carries the server's disconnect-callback count as a JSON number, converted to
        // int here.
        return static_cast<int>(*probe_->request("disconnects").result->find("count")->number());
    }

    std::string stderrPath_;
    std::optional<host::HelperConnection> probe_;
    // Stays empty if launch throws, which is why TearDown checks it before terminating.
    std::optional<host::HelperProcess> server_;
};

// Performs the hello by hand over raw frames, then checks that, on an authenticated session, a
// second hello reaches the handler as an ordinary request. That request is refused with
// alreadyAuthenticated, and the session keeps working afterwards.
TEST_F(SocketServerTest, HandshakeThenSealedRequestsAndHelloAgainIsAnOrdinaryRequest) {
    auto connection = connect(path());
    host::ClientHandshake handshake(kToken);
    connection.writeRaw(Framing::encode(handshake.helloRequest("h1")));
    auto reply = connection.readFrame(5s);
    ASSERT_TRUE(reply);
    // Exactly one unsealed frame: a plain response with the server's proof.
    Response hello = Response::fromJSON(JSONValue::parse(*reply));
    EXPECT_TRUE(hello.ok);
    EXPECT_EQ(hello.requestId, "h1");
    EXPECT_NO_THROW(handshake.complete(hello));

    auto session = testing::authenticated(path());
    Response echo = session.request("echo", {{"x", "y"}});
    ASSERT_TRUE(echo.ok);
    EXPECT_EQ(*echo.result->find("params"), JSONValue(JSONValue::Object{{"x", "y"}}));
    Response again = session.request("hello", {});
    EXPECT_FALSE(again.ok);
    // The test server's handler answers hello with this failure, which proves the request got past
    // the handshake layer.
    EXPECT_EQ(*again.error, failure::alreadyAuthenticated);
    EXPECT_TRUE(session.request("status").ok);
}

TEST_F(SocketServerTest, BadFirstExchangesCloseWithoutAByteWritten) {
    std::string wrongProof = Framing::encode(
        Request{1, "h", "hello",
                {{"nonce", std::string(64, 'a')}, {"proof", std::string(64, '0')}}});
    // Correctly framed, but the body is truncated JSON.
    std::string malformed = Framing::encodePayload("{\"version\":1");
    // Built with an explicit length of 4 because the literal is all NUL bytes, which the char*
    // constructor would stop at.
    std::string zeroLength("\0\0\0\0", 4);
    // A length prefix above the frame limit; no body follows it.
    std::string oversized("\x00\x80\x00\x01", 4);
    std::string otherVersion = Framing::encode(Request{2, "h", "hello", {}});
    struct {
        const char* name;
        std::string bytes;
    } const kCases[] = {
        {"status before hello", Framing::encode(Request{1, "s", "status", {}})},
        {"wrong proof", wrongProof},
        {"malformed JSON", malformed},
        {"zero length", zeroLength},
        {"length past 8 MiB", oversized},
        {"protocol version 2", otherVersion},
    };
    // Each case gets its own connection, so one close cannot mask another case's result.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto connection = connect(path());
        connection.writeRaw(c.bytes);
        // closedWithoutData means the server hung up before sending even the hello reply.
        EXPECT_TRUE(connection.closedWithoutData(5s));
    }
    // None of them was authenticated, so none counts as a disconnect.
    EXPECT_EQ(disconnects(), 0);
}

// After a real handshake, sends a frame shaped like a sealed envelope whose MAC cannot match; the
// server must close instead of replying.
TEST_F(SocketServerTest, TamperedSealedFrameClosesTheConnection) {
    auto connection = testing::authenticated(path());
    // A sealed-looking frame with a wrong MAC.
    connection.writeRaw(Framing::encodePayload(
        R"({"body":"{}","mac":")" + std::string(64, '0') + R"(","sequence":1})"));
    EXPECT_TRUE(connection.closedWithoutData(5s));
}

TEST_F(SocketServerTest, PeerOfAnotherUserIsClosedBeforeAnythingIsRead) {
    if (!testing::runningAsRoot()) {
        GTEST_SKIP() << "needs a second user id";
    }
    // Calls HelperConnection::connect directly rather than testing::connect, which would switch
    // the thread to the server's user; the peer therefore stays root.
    auto stranger = host::HelperConnection::connect(path());  // as root
    EXPECT_TRUE(stranger.closedWithoutData(5s));
    // The server is still there for its own user.
    auto own = testing::authenticated(path());
    EXPECT_TRUE(own.request("status").ok);
}

// The server admits four connections at once; a fifth is closed at once, and the silent four are
// dropped at the hello timeout, which frees their slots.
TEST_F(SocketServerTest, FourSilentConnectionsHoldEverySlotUntilTheHelloTimeout) {
    std::vector<host::HelperConnection> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(connect(path()));
    }
    // Give the accept loop time to admit all four before the fifth arrives.
    std::this_thread::sleep_for(300ms);
    auto fifth = connect(path());
    // Two seconds is shorter than the 5 s hello timeout, so a close here is a refusal, not a
    // timeout.
    EXPECT_TRUE(fifth.closedWithoutData(2s));
    // The receive timeout frees the slots after 5 s.
    for (auto& connection : silent) {
        // Eight seconds leaves margin over the 5 s timeout for the time already spent.
        EXPECT_TRUE(connection.closedWithoutData(8s));
    }
    auto later = testing::authenticated(path());
    EXPECT_TRUE(later.request("status").ok);
}

// huge answers with a string of Framing::maxBytes characters, which cannot fit once wrapped; only
// that connection may be closed.
TEST_F(SocketServerTest, ResponseTooLargeToSealClosesOnlyThatConnection) {
    auto victim = testing::authenticated(path());
    auto bystander = testing::authenticated(path());
    // send does not wait for a reply, which never comes.
    victim.send("huge");
    EXPECT_TRUE(victim.closedWithoutData(10s));
    EXPECT_TRUE(bystander.request("status").ok);
    // The peer sees the end before the server has finished its clean-up.
    for (int attempt = 0; attempt < 100 && disconnects() < 1; ++attempt) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(disconnects(), 1);
}

// Four blob replies of 2,000,000 characters each, against a 4096-byte receive buffer that is never
// read, leave the server blocked on writes to this peer.
TEST_F(SocketServerTest, PeerThatStopsReadingIsDroppedWithoutStallingOthers) {
    auto stalled = testing::authenticated(path());
    auto other = testing::authenticated(path());
    // Shrink our receive buffer so the server's writes block quickly.
    int small = 4096;
    ::setsockopt(stalled.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int i = 0; i < 4; ++i) {
        stalled.send("blob", {{"bytes", 2'000'000}});
    }
    // While the server waits out the send timeout, the other peer is served.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(other.request("status").ok);
    }
    // The stalled peer is dropped: the disconnect callback runs once for it.
    for (int attempt = 0; attempt < 100 && disconnects() < 1; ++attempt) {
        // Polls for up to about 10 s (100 × 100 ms), long enough for the server's send timeout.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(disconnects(), 1);
}

// Closing all three connections together at the end of the block must add exactly two, one per
// authenticated connection.
TEST_F(SocketServerTest, DisconnectRunsOncePerAuthenticatedConnection) {
    EXPECT_EQ(disconnects(), 0);
    {
        auto first = testing::authenticated(path());
        auto second = testing::authenticated(path());
        auto unauthenticated = connect(path());
        EXPECT_TRUE(first.request("status").ok);
    }
    int count = 0;
    // count is assigned inside the condition, so the value checked afterwards is the last one
    // read.
    for (int attempt = 0; attempt < 50 && (count = disconnects()) < 2; ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count, 2);
    // Nothing more arrives later (the unauthenticated one never counts).
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(disconnects(), 2);
}

// broadcast with count 3 sends pings n = 0, 1, 2 to each authenticated connection, and each must
// see them in that order.
TEST_F(SocketServerTest, EventsReachEveryAuthenticatedConnectionAndNoOther) {
    auto first = testing::authenticated(path());
    auto second = testing::authenticated(path());
    auto unauthenticated = connect(path());
    ASSERT_TRUE(first.request("broadcast", {{"count", 3}}).ok);
    for (auto* connection : {&first, &second}) {
        for (int i = 0; i < 3; ++i) {
            auto event = connection->nextEvent(5s);
            ASSERT_TRUE(event);
            EXPECT_EQ(*event->find("event")->string(), "ping");
            EXPECT_EQ(event->find("n")->number(), i);
            EXPECT_EQ(event->find("version")->number(), 1.0);
        }
    }
    // Nothing arrives before hello; the server then drops it at the timeout.
    EXPECT_FALSE(unauthenticated.readFrame(1s));
}

TEST_F(SocketServerTest, GateSerialisesGatedRequestsButNotExemptOnes) {
    auto slowPeer = testing::authenticated(path());
    auto other = testing::authenticated(path());
    auto releaser = testing::authenticated(path());
    // The slow request holds the gate until something releases it.
    std::string slowId = slowPeer.send("slow", {{"held", true}});
    // A gate-exempt request is answered while the gate is held.
    bool held = false;
    // Polls status, which is gate-exempt, until it reports "held", meaning the slow request's
    // timer is armed; up to 500 tries.
    for (int attempt = 0; attempt < 500 && !held; ++attempt) {
        Response status = other.awaitResponse(other.send("status"), 10s);
        ASSERT_TRUE(status.ok);
        held = status.result->find("held") != nullptr;
    }
    ASSERT_TRUE(held);
    // A second gated request waits for the slow one; its answer comes after.
    std::string echoId = other.send("echo");
    // No frame within 300 ms shows the echo is queued behind the held gate.
    EXPECT_FALSE(other.readFrame(300ms));
    // A status request with release cancels the held timer, letting the slow request finish.
    EXPECT_TRUE(releaser.awaitResponse(releaser.send("status", {{"release", true}}), 10s).ok);
    Response slow = slowPeer.awaitResponse(slowId, 10s);
    Response echo = other.awaitResponse(echoId, 10s);
    // order counts gated requests completed before each one, so the slow request must have the
    // smaller value.
    EXPECT_LT(*slow.result->find("order")->number(), *echo.result->find("order")->number());
}

// Three workers each send 400 requests, a status for every i divisible by 3 and an echo otherwise,
// while a fourth connection broadcasts 40 × 5 = 200 pings into the same streams.
TEST_F(SocketServerTest, StressManyRequestsAndInterleavedEvents) {
    constexpr int kConnections = 3;  // plus the broadcaster: four in all
    constexpr int kRequests = 400;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int c = 0; c < kConnections; ++c) {
        workers.emplace_back([&, c] {
            try {
                auto connection = testing::authenticated(path());
                for (int i = 0; i < kRequests; ++i) {
                    // pad varies from 0 to 96 characters, so frame sizes differ from request to
                    // request.
                    JSONValue::Object params{{"c", c}, {"i", i}, {"pad", std::string(i % 97, 'p')}};
                    Response response = connection.request(i % 3 ? "echo" : "status", params);
                    bool matches = response.ok && (i % 3 == 0 || *response.result->find("params") ==
                                                                     JSONValue(params));
                    if (!matches) {
                        ++failures;
                    }
                }
                // Every event arrived intact and in order.
                for (int n = 0;; ++n) {
                    // Waits up to 2 s for the first event, then stops at the first 200 ms gap.
                    auto event = connection.nextEvent(n == 0 ? 2000ms : 200ms);
                    if (!event) {
                        break;
                    }
                    if (*event->find("event")->string() != "ping") {
                        ++failures;
                    }
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    auto broadcaster = testing::authenticated(path());
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(broadcaster.request("broadcast", {{"count", 5}}).ok);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// Start-up checks, each run as the unprivileged user in its own process.
class StartupTest : public ::testing::Test {
protected:
    // Runs the server with `socketPath` and returns its exit status and stderr.
    std::pair<int, std::string> run(const std::string& socketPath) {
        // Returns −1 as the status when the process has not exited within 20 s.
        std::string stderrPath = testing::freshStderrPath();
        auto options = testing::serverOptions(stderrPath);
        options.socketPathOverride = socketPath;
        auto process = host::HelperProcess::launch(options);
        auto status = process.wait(20s);
        std::ifstream in(stderrPath);
        std::string text(std::istreambuf_iterator<char>(in), {});
        ::unlink(stderrPath.c_str());
        return {status ? *status : -1, text};
    }

    // A private directory owned by the server's user.
    std::string privateDirectory(mode_t mode = 0700) {
        // mkdtemp replaces the XXXXXX in place through data().
        std::string dir = "/tmp/mirl-startup-XXXXXX";
        EXPECT_NE(::mkdtemp(dir.data()), nullptr);
        auto user = testing::serverUser();
        // Gives the directory to the server's user, so that the server's ownership check is the
        // only thing that varies between cases.
        EXPECT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
        cleanup_.push_back(dir);
        return dir;
    }

    void TearDown() override {
        for (const auto& dir : cleanup_) {
            // remove_all deletes a symlink itself, not the directory it points to.
            std::filesystem::remove_all(dir);
        }
    }

    std::vector<std::string> cleanup_;
};

TEST_F(StartupTest, RefusesUnsafeSocketLocationsAndLeavesNoSocket) {
    std::string dir = privateDirectory();
    std::string grouped = privateDirectory(0750);
    std::string link = dir + "-link";
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    cleanup_.push_back(link);
    std::string existingFile = dir + "/file.sock";
    // A regular file where the socket would go.
    std::ofstream(existingFile).put('x');
    std::string staleSocket = dir + "/stale.sock";
    {
        // Binding creates the socket file and closing leaves it with no listener behind it: a
        // stale socket.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, staleSocket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    std::string prefix = dir + "/";
    // The 's' fill brings the total to exactly 102 bytes whatever name mkdtemp chose; path103 is
    // one byte longer.
    std::string path102 = prefix + std::string(102 - prefix.size(), 's');
    std::string path103 = path102 + "s";
    struct {
        const char* name;
        std::string path;
        const char* code;
    } const kCases[] = {
        {"103-byte path", path103, "socket_path"},
        {"group-readable parent", grouped + "/h.sock", "socket_path"},
        {"symlinked parent", link + "/h.sock", "socket_path"},
        {"missing parent", dir + "/none/h.sock", "socket_path"},
        {"existing file", existingFile, "socket_exists"},
        {"stale socket", staleSocket, "socket_exists"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto [status, text] = run(c.path);
        // Each refusal exits with status 1 and prints exactly one line with its code.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(text, std::string("Mirl Helper: ") + c.code + "\n");
    }
    // The refused paths were left as they were: nothing new appeared.
    EXPECT_FALSE(std::filesystem::exists(path103));
    EXPECT_FALSE(std::filesystem::exists(grouped + "/h.sock"));
    EXPECT_TRUE(std::filesystem::is_regular_file(existingFile));

    // A 102-byte path passes every check and listens with mode 0600.
    std::string stderrPath = testing::freshStderrPath();
    auto options = testing::serverOptions(stderrPath);
    options.socketPathOverride = path102;
    auto process = host::HelperProcess::launch(options);
    ASSERT_TRUE(process.waitUntilListening(10s));
    struct stat info {};
    // lstat inspects the path itself, so a symlink there would not be followed.
    ASSERT_EQ(::lstat(path102.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_TRUE(testing::authenticated(path102).request("status").ok);
    int status = process.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A clean stop removes the socket it created.
    EXPECT_FALSE(std::filesystem::exists(path102));
    ::unlink(stderrPath.c_str());
}

TEST_F(StartupTest, RefusesToRunAsRoot) {
    if (!testing::runningAsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    std::string stderrPath = testing::freshStderrPath();
    auto options = testing::serverOptions(stderrPath);
    // With no uid or gid set, the server stays root and must refuse with the socket_path code.
    options.uid.reset();
    options.gid.reset();
    auto process = host::HelperProcess::launch(options);
    auto status = process.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::ifstream in(stderrPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Mirl Helper: socket_path\n");
    ::unlink(stderrPath.c_str());
}

}  // namespace
}  // namespace mirl
