// How connections, their event queues and their threads end: storms of
// connects, events and closes, shutdown while peers are slow or waiting, and
// injected failures in the places only a resource shortage reaches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "TransportTestSupport.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

class ServerLifetimeTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> environment = {}) {
        stderrPath_ = testing::freshStderrPath();
        auto options = testing::serverOptions(stderrPath_);
        options.environment = std::move(environment);
        server_.emplace(host::HelperProcess::launch(options));
        ASSERT_TRUE(server_->waitUntilListening(10s));
    }
    // Sends SIGTERM and waits up to `timeout` for the exit status.
    std::optional<int> terminateWithin(std::chrono::milliseconds timeout) {
        ::kill(server_->pid(), SIGTERM);
        exitStatus_ = server_->wait(timeout);
        return exitStatus_;
    }
    void TearDown() override {
        if (server_) {
            int status = exitStatus_ ? *exitStatus_ : server_->terminate();
            // A sanitizer report or a parked thread would turn this into a failure exit.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n"
                << errorOutput();
            EXPECT_FALSE(std::filesystem::exists(server_->socketPath()));
        }
        ::unlink(stderrPath_.c_str());
    }
    std::string errorOutput() const {
        std::ifstream in(stderrPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::string& path() const { return server_->socketPath(); }

    // An authenticated connection, retried while the slots of connections
    // that just closed are still being freed.
    host::HelperConnection admitted() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (true) {
            try {
                return testing::authenticated(path());
            } catch (const std::exception&) {
                if (std::chrono::steady_clock::now() > deadline) {
                    throw;
                }
                std::this_thread::sleep_for(2ms);
            }
        }
    }

    // How often the server reached its fault point `point`.
    static int faultCount(host::HelperConnection& connection, const char* point) {
        return static_cast<int>(*connection.request("faults").result->find(point)->number());
    }

    std::string stderrPath_;
    std::optional<host::HelperProcess> server_;
    std::optional<int> exitStatus_;
};

// Four peers at a time: one asks for "stop", which broadcasts to all four,
// one asks for a burst of events, one leaves a frame unfinished, and all
// four close at once, while the heartbeat keeps events flowing. Each close
// races the event queue's writes, so the last reference to a connection is
// dropped wherever the race puts it.
TEST_F(ServerLifetimeTest, StormOfConnectEventCloseWithHeartbeat) {
    start({"MIRL_TEST_HEARTBEAT_MS=1"});
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<host::HelperConnection> peers;
        for (int i = 0; i < 4; ++i) {
            peers.push_back(admitted());
        }
        peers[0].send("stop");
        peers[1].send("broadcast", {{"count", 8}});
        if (round % 2 == 0) {
            // A header announcing 100 bytes, followed by ten of them.
            peers[2].writeRaw(std::string("\0\0\0\x64", 4) + std::string(10, '{'));
        }
        if (round % 3 == 0) {
            // Some peers see the first event arrive before they go.
            (void)peers[3].nextEvent(50ms);
        }
    }
    auto last = admitted();
    EXPECT_TRUE(last.request("status").ok);
}

TEST_F(ServerLifetimeTest, SigtermWithASlowReadingPeerDoesNotWaitForTheWrite) {
    start();
    auto slow = testing::authenticated(path());
    int small = 4096;
    ::setsockopt(slow.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.send("blob", {{"bytes", 4'000'000}});
    // Reads 64 KiB every 0.2 s: each partial send succeeds within the send
    // time-out, so the server's write of the response goes on for seconds.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string buffer(64 * 1024, '\0');
        while (!done) {
            ssize_t n = ::recv(slow.descriptor(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) {
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(600ms);
    // The write of the response takes over ten seconds at this pace, and a
    // stop that waited on it took as long; a stop that never waits on I/O
    // exits well within a second (measured, not asserted: sanitizer builds on
    // a busy machine need more for their own exit).
    auto status = terminateWithin(5s);
    done = true;
    reader.join();
    EXPECT_TRUE(status.has_value()) << "still running five seconds after SIGTERM";
}

TEST_F(ServerLifetimeTest, SigtermWhileRequestsRunAndWaitForTheGateExitsCleanly) {
    start();
    auto holder = testing::authenticated(path());
    auto waiter = testing::authenticated(path());
    auto probe = testing::authenticated(path());
    holder.send("slow", {{"held", true}});
    bool held = false;
    for (int attempt = 0; attempt < 500 && !held; ++attempt) {
        held = probe.request("status").result->find("held") != nullptr;
    }
    ASSERT_TRUE(held);
    waiter.send("echo");
    std::this_thread::sleep_for(100ms);
    // The held request never finishes and the echo never gets the gate: the
    // server's threads must still end, or the exit status says they parked.
    auto status = terminateWithin(3s);
    EXPECT_TRUE(status.has_value());
}

// A peer that sends a gated request and leaves while the request waits for
// the gate: the request is dropped, its slot frees at once, and it never runs.
TEST_F(ServerLifetimeTest, GatedRequestOfAPeerThatLeftIsDroppedWhileItWaits) {
    start();
    auto holder = testing::authenticated(path());
    auto probe = testing::authenticated(path());
    std::string slowId = holder.send("slow", {{"held", true}});
    bool held = false;
    for (int attempt = 0; attempt < 500 && !held; ++attempt) {
        held = probe.request("status").result->find("held") != nullptr;
    }
    ASSERT_TRUE(held);
    {
        auto leaving = testing::authenticated(path());
        leaving.send("echo");
        std::this_thread::sleep_for(100ms);
    }
    // Two more peers fit beside the holder and the probe while the gate is
    // still held, so the leaver's slot is free.
    std::vector<host::HelperConnection> more;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (more.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        try {
            more.push_back(testing::authenticated(path()));
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_EQ(more.size(), 2u) << "the leaver still holds its slot";
    EXPECT_TRUE(probe.request("status", {{"release", true}}).ok);
    EXPECT_EQ(*holder.awaitResponse(slowId, 10s).result->find("order")->number(), 0);
    // Had the leaver's echo run once the gate freed, this one would be third.
    Response echo = more[0].awaitResponse(more[0].send("echo"), 10s);
    EXPECT_EQ(*echo.result->find("order")->number(), 1);
    EXPECT_EQ(*probe.request("disconnects").result->find("count")->number(), 1);
}

TEST_F(ServerLifetimeTest, AcceptOutOfDescriptorsRetriesAndStopStillRemovesTheSocket) {
#ifdef MIRL_UNDEFINED_SANITIZER
    // That sanitizer opens a pipe to check each dynamic type, and out of
    // descriptors the check fails on every object; the limit is the point
    // of this test, so it runs in the other builds only.
    GTEST_SKIP() << "needs descriptors for its own checks";
#endif
    start();
    auto first = testing::authenticated(path());
    ASSERT_TRUE(first.request("limitfds").ok);
    // The limit leaves room for this connection only; the next accept fails
    // with EMFILE until it closes.
    std::optional<host::HelperConnection> second(testing::authenticated(path()));
    auto third = testing::connect(path());
    std::thread closer([&] {
        std::this_thread::sleep_for(400ms);
        second.reset();
    });
    EXPECT_NO_THROW(third.hello(testing::kToken));
    closer.join();
    EXPECT_TRUE(third.request("status").ok);
    // TearDown checks that the socket file is gone after SIGTERM.
}

TEST_F(ServerLifetimeTest, GatePermitIsReturnedWhenTheRequestFailsBeforeItRuns) {
    // The first gated request fails right after it took the gate, as an
    // allocation failure would make it.
    start({"MIRL_TEST_FAULTS=gate=1"});
    auto victim = testing::authenticated(path());
    victim.send("echo");
    EXPECT_TRUE(victim.closedWithoutData(5s));
    auto next = testing::authenticated(path());
    EXPECT_NO_THROW({
        Response echo = next.awaitResponse(next.send("echo"), 5s);
        EXPECT_TRUE(echo.ok);
    });
}

TEST_F(ServerLifetimeTest, FailuresWhileAdmittingAPeerCloseOnlyThatPeer) {
    // One peer meets a failure while its connection is built, the next while
    // its thread is started (the launcher's probe may be the first, unless it
    // is refused as another user before that).
    start({"MIRL_TEST_FAULTS=connection=1,thread=1"});
    std::optional<host::HelperConnection> served;
    int refused = 0;
    while (!served && refused < 3) {
        try {
            served.emplace(testing::authenticated(path()));
        } catch (const std::runtime_error&) {
            ++refused;
        }
    }
    ASSERT_TRUE(served) << "the server stopped admitting peers";
    EXPECT_GE(refused, 1);
    EXPECT_TRUE(served->request("status").ok);
    EXPECT_EQ(faultCount(*served, "connection"), faultCount(*served, "thread") + 1);
}

TEST_F(ServerLifetimeTest, RefusedFifthPeerCostsNoConnection) {
    start();
    auto probe = testing::authenticated(path());
    std::vector<host::HelperConnection> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(testing::connect(path()));
    }
    std::this_thread::sleep_for(300ms);
    int built = faultCount(probe, "connection");
    auto fifth = testing::connect(path());
    EXPECT_TRUE(fifth.closedWithoutData(2s));
    EXPECT_EQ(faultCount(probe, "connection"), built);
}

// A peer that has its hello answer is authenticated: a broadcast made at
// once reaches it, even while its connection thread has not gone on yet.
TEST_F(ServerLifetimeTest, EventRightAfterTheHelloAnswerReachesThePeer) {
    start({"MIRL_TEST_ANSWER_PAUSE_MS=400"});
    auto broadcaster = testing::authenticated(path());
    auto late = testing::authenticated(path());
    ASSERT_TRUE(broadcaster.request("broadcast", {{"count", 1}}).ok);
    auto event = late.nextEvent(5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event->find("event")->string(), "ping");
}

TEST_F(ServerLifetimeTest, EventThatCannotBeSealedEndsTheConnection) {
    start();
    auto peer = testing::authenticated(path());
    peer.send("bigevent");
    peer.send("status");
    // Every frame that arrives opens (no sequence number is skipped), and
    // the connection ends instead of carrying on past the failed seal.
    bool closed = false;
    for (int frames = 0; frames < 4 && !closed; ++frames) {
        std::optional<std::string> frame;
        ASSERT_NO_THROW(frame = peer.readFrame(30s));
        closed = !frame;
    }
    EXPECT_TRUE(closed);
    // Closed, not merely silent.
    EXPECT_TRUE(peer.closedWithoutData(5s));
}

// A helper that dies before it reads its capability closes the pipe; writing
// the rest must fail, not kill the host with SIGPIPE.
TEST(HelperProcessLaunch, HelperThatDiesBeforeReadingTheCapabilityDoesNotKillTheHost) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(
        {
            host::HelperProcess::Options options;
            options.executable = "/nonexistent/helper";
            // More than a pipe holds, so the write outlives the child.
            options.token = std::string(1024 * 1024, 'a');
            auto process = host::HelperProcess::launch(options);
            auto status = process.wait(10s);
            std::_Exit(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 127 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mirl
