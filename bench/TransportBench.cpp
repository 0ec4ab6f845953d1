// Figures for the socket server:
//   status_rtt_vs_unix_echo     median round trip of a small sealed request
//                               answered by the main-loop handler, over the
//                               median round trip of the same bytes through a
//                               plain Unix-socket echo thread
//   gate_exempt_requests_per_s  requests per second over 4 connections on a
//                               gate-exempt method
// The server refuses root, so when started as root the program first becomes
// the unprivileged user "nobody".
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Figures.hpp"
#include "HelperConnection.hpp"
#include "MainRunLoop.hpp"
#include "SocketServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The same 64-character token configures the server and is sent in every hello.
const std::string kToken(64, 'c');

// Holds a socket server in a new temporary directory, whose handler answers every request with
// state idle, while the main loop runs on its own thread.
struct Fixture {
    mirl::MainRunLoop loop;
    std::shared_ptr<mirl::SocketServer> server;
    std::thread runner;
    std::string directory;

    Fixture() {
        directory = "/tmp/mirl-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX in the string's own buffer, so directory then names the
        // folder it created.
        if (::mkdtemp(directory.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        ::chmod(directory.c_str(), 0700);
        server = mirl::SocketServer::create(
            directory + "/h.sock", kToken,
            [](mirl::Request request) -> asio::awaitable<mirl::Response> {
                co_return mirl::Response(request.requestId,
                                         mirl::JSONValue::Object{{"state", "idle"}});
            },
            [] {}, loop);
        server->start();
        runner = std::thread([this] { loop.run(); });
    }
    // Teardown order: stop the server, stop the loop, join its thread, then wait for the server's
    // own threads before removing the directory.
    ~Fixture() {
        server->stop();
        loop.stop();
        runner.join();
        // The server's threads use the loop until they have ended.
        server->waitUntilIdle(std::chrono::seconds(5));
        ::rmdir(directory.c_str());
    }
    std::string path() const { return directory + "/h.sock"; }
};

// Created on first use, so a server starts only when a benchmark calls this, after main has
// dropped root.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Sorts in place and takes the element at size/2, the upper middle for even counts: 3000 samples
// give index 1500. It needs at least one sample.
double median(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void statusRoundTrip(benchmark::State& state) {
    // Connect and hello happen once before the loop, so each sample holds only one request and its
    // answer.
    auto connection = mirl::host::HelperConnection::connect(fixture().path());
    connection.hello(kToken);
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(connection.request("status"));
        // Each iteration is timed on its own, so the figure can be the median rather than the mean
        // that the framework reports.
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    state.counters["median_ns"] = median(samples);
}
BENCHMARK(statusRoundTrip)->Name("status_rtt")->Iterations(3000);

void unixEchoRoundTrip(benchmark::State& state) {
    // The same bytes a sealed status request and its sealed answer carry.
    mirl::HelperChannel channel(std::string(64, 'k'), "client");
    mirl::Request request{1, "req-1", "status", {}};
    // The request encoding is sealed without its first 4 bytes; the echo then moves exactly
    // frame.size() bytes in each direction.
    std::string frame = channel.seal(mirl::Framing::encode(request).substr(4));
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // Reads one whole frame, writes it back, and repeats until read reports end of file or an
    // error.
    std::thread echo([fd = fds[1], size = frame.size()] {
        std::string buffer(size, '\0');
        while (true) {
            std::size_t got = 0;
            while (got < size) {
                ssize_t n = ::read(fd, buffer.data() + got, size - got);
                if (n <= 0) {
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
            if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) {
                return;
            }
        }
    });
    std::string reply(frame.size(), '\0');
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        if (::write(fds[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            break;
        }
        std::size_t got = 0;
        while (got < reply.size()) {
            ssize_t n = ::read(fds[0], reply.data() + got, reply.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown above makes the echo thread's read return 0, so this join returns.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.counters["median_ns"] = median(samples);
}
BENCHMARK(unixEchoRoundTrip)->Name("unix_echo_rtt")->Iterations(3000);

// 4 connections of 1500 requests each make 6000 requests; if they take 0.5 s, that gives 12,000
// per second.
void gateExemptThroughput(benchmark::State& state) {
    constexpr int kConnections = 4;
    constexpr int kRequests = 1500;
    for (auto _ : state) {
        std::vector<mirl::host::HelperConnection> connections;
        // Connecting and hello happen before the clock starts.
        for (int i = 0; i < kConnections; ++i) {
            connections.push_back(mirl::host::HelperConnection::connect(fixture().path()));
            connections.back().hello(kToken);
        }
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (auto& connection : connections) {
            // Each thread holds a reference into connections, which is not resized after the
            // threads start, so the references stay valid.
            threads.emplace_back([&connection] {
                for (int i = 0; i < kRequests; ++i) {
                    connection.request("status");
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["per_s"] = kConnections * kRequests / seconds;
    }
}
// One iteration, since the timed batch is already 6000 requests.
BENCHMARK(gateExemptThroughput)->Name("gate_exempt")->Iterations(1);

void becomeUnprivileged() {
    if (::geteuid() != 0) {
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    uid_t uid = nobody ? nobody->pw_uid : 65534;
    gid_t gid = nobody ? nobody->pw_gid : 65534;
    // Groups and the group id are changed first, because once setresuid leaves root the process
    // can no longer change them; 65534 is used when there is no entry for nobody.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        std::perror("dropping root");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Root is dropped before any benchmark runs, so the fixture's directory and socket are created
    // as the unprivileged user.
    becomeUnprivileged();
    return mirl::bench::runAndReport(argc, argv, [](const auto& values) {
        mirl::bench::print("status_rtt_vs_unix_echo",
                           values.at("status_rtt/median_ns") / values.at("unix_echo_rtt/median_ns"));
        mirl::bench::print("gate_exempt_requests_per_s", values.at("gate_exempt/per_s"));
    });
}
