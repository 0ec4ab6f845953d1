// How connections, their event queues and their threads end: storms of
// connects, events and closes, shutdown while peers are slow or waiting, and
// injected failures in the places only a resource shortage reaches.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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
    void TearDown() override {
        if (server_) {
            int status = server_->terminate();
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

    std::string stderrPath_;
    std::optional<host::HelperProcess> server_;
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

}  // namespace
}  // namespace mirl
