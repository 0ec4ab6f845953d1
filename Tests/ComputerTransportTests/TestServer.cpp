// A helper-shaped program around SocketServer with a scripted handler, so
// that transport tests exercise real processes over real sockets:
//   echo        answers its params (gated)
//   slow        waits params.ms on the main loop, or with params.held until
//               a status request releases it, then answers (gated)
//   status      answers at once (gate-exempt), with "held": true while a
//               held slow request runs; with params.release it lets that
//               request finish
//   huge        answers with a result too large for any frame
//   blob        answers with a string of params.bytes characters
//   broadcast   sends params.count events {"event":"ping","n":i} to every
//               authenticated connection, then answers
//   disconnects answers how often the disconnect callback has run
//   stop        broadcasts {"event":"stopped"} and answers (gate-exempt, as
//               the helper's own stop is)
//   bigevent    sends one event whose frame fits but whose sealed envelope
//               does not, then answers
//   faults      answers how often each fault point of the server was reached
//   limitfds    lowers the descriptor limit so that exactly one more
//               descriptor can be opened, then answers
// With MIRL_TEST_FAULTS set to "point=count,...", the first `count` passes
// through each named fault point of the server throw (std::system_error for
// "thread", as a failed thread start does; std::bad_alloc otherwise).
// With MIRL_TEST_HEARTBEAT_MS set, a repeating timer on the main loop sends
// {"event":"heartbeat"} to every authenticated connection at that period,
// the way the helper's tick sends expiry events.
// echo and slow include "order", the number of gated requests completed
// before them. SIGTERM or SIGINT stops the server and exits with status 0
// once every thread of the server has ended (status 3, after "Mirl Helper:
// threads_parked", if they have not within five seconds); a failed start
// prints "Mirl Helper: <code>" and exits with status 1.
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "Failures.hpp"
#include "MainRunLoop.hpp"
#include "SocketServer.hpp"

namespace {

using mirl::JSONValue;
using mirl::Request;
using mirl::Response;

// The fault points the server reports, with how often each was reached and
// how many more passes should fail.
struct FaultPoint {
    const char* name;
    std::atomic<int> reached{0};
    std::atomic<int> failuresLeft{0};
};
FaultPoint faultPoints[] = {{"connection"}, {"thread"}, {"gate"}};

void reachFault(std::string_view point) {
    for (auto& fault : faultPoints) {
        if (point != fault.name) {
            continue;
        }
        ++fault.reached;
        if (fault.failuresLeft.fetch_sub(1) > 0) {
            if (point == "thread") {
                throw std::system_error(EAGAIN, std::generic_category(), "thread");
            }
            throw std::bad_alloc();
        }
    }
}

void readFaultPlan() {
    const char* plan = std::getenv("MIRL_TEST_FAULTS");
    if (plan == nullptr) {
        return;
    }
    std::string text = plan;
    for (auto& fault : faultPoints) {
        std::string key = std::string(fault.name) + "=";
        auto at = text.find(key);
        if (at != std::string::npos) {
            fault.failuresLeft = std::atoi(text.c_str() + at + key.size());
        }
    }
}

// Leaves room for exactly one more descriptor: the lowest free number is
// the only one below the new limit.
void limitDescriptors() {
    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1) {
        ++lowestFree;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int gatedCompleted = 0;
asio::steady_timer* heldSlow = nullptr;
int disconnectCount = 0;
std::weak_ptr<mirl::SocketServer> serverRef;

asio::awaitable<Response> handle(Request request) {
    const auto& params = request.params;
    auto number = [&](const char* key) {
        auto it = params.find(key);
        return it == params.end() ? 0.0 : it->second.number().value_or(0.0);
    };
    if (request.method == "hello") {
        co_return Response(request.requestId, mirl::failure::alreadyAuthenticated);
    }
    if (request.method == "status") {
        if (params.count("release") && heldSlow != nullptr) {
            heldSlow->cancel();
        }
        JSONValue::Object result{{"state", "idle"}};
        // Tests poll this to know a held slow request has taken the gate.
        if (heldSlow != nullptr) {
            result.emplace("held", true);
        }
        co_return Response(request.requestId, result);
    }
    if (request.method == "echo") {
        JSONValue::Object result{{"params", params}, {"order", gatedCompleted++}};
        co_return Response(request.requestId, result);
    }
    if (request.method == "slow") {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        bool held = params.count("held") != 0;
        timer.expires_after(held ? std::chrono::hours(1)
                                 : std::chrono::milliseconds(static_cast<int>(number("ms"))));
        if (held) {
            heldSlow = &timer;
        }
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const std::system_error&) {
            // Released early.
        }
        heldSlow = nullptr;
        JSONValue::Object result{{"order", gatedCompleted++}};
        co_return Response(request.requestId, result);
    }
    if (request.method == "huge") {
        co_return Response(request.requestId, std::string(mirl::Framing::maxBytes, 'h'));
    }
    if (request.method == "blob") {
        co_return Response(request.requestId, std::string(static_cast<std::size_t>(number("bytes")), 'b'));
    }
    if (request.method == "broadcast") {
        if (auto server = serverRef.lock()) {
            int count = static_cast<int>(number("count"));
            for (int i = 0; i < count; ++i) {
                server->sendEvent(JSONValue::Object{{"event", "ping"}, {"n", i}, {"version", 1}});
            }
        }
        co_return Response(request.requestId, JSONValue::Object{});
    }
    if (request.method == "stop") {
        if (auto server = serverRef.lock()) {
            server->sendEvent(JSONValue::Object{{"event", "stopped"}, {"version", 1}});
        }
        co_return Response(request.requestId, JSONValue::Object{{"state", "stopped"}});
    }
    if (request.method == "bigevent") {
        if (auto server = serverRef.lock()) {
            // Every quote is escaped once in the event and twice in the envelope.
            server->sendEvent(JSONValue::Object{
                {"event", "big"}, {"quotes", std::string(2'200'000, '"')}, {"version", 1}});
        }
        co_return Response(request.requestId, JSONValue::Object{});
    }
    if (request.method == "limitfds") {
        limitDescriptors();
        co_return Response(request.requestId, JSONValue::Object{});
    }
    if (request.method == "faults") {
        JSONValue::Object result;
        for (const auto& fault : faultPoints) {
            result.emplace(fault.name, fault.reached.load());
        }
        co_return Response(request.requestId, result);
    }
    if (request.method == "disconnects") {
        co_return Response(request.requestId, JSONValue::Object{{"count", disconnectCount}});
    }
    co_return Response(request.requestId, mirl::failure::unknownMethod);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) {
        std::fprintf(stderr, "Mirl Helper: %s\n", mirl::failure::usage.code.c_str());
        return 1;
    }
    mirl::MainRunLoop loop;
    std::shared_ptr<mirl::SocketServer> server;
    try {
        std::string token = mirl::SocketServer::inheritedToken();
        server = mirl::SocketServer::create(argv[2], token, handle, [] { ++disconnectCount; }, loop);
        serverRef = server;
        readFaultPlan();
        server->setFaultHook(reachFault);
        server->start();
    } catch (const mirl::HelperFailure& failure) {
        std::fprintf(stderr, "Mirl Helper: %s\n", failure.code.c_str());
        return 1;
    }
    asio::steady_timer heartbeat(loop.context());
    std::chrono::milliseconds period{0};
    if (const char* text = std::getenv("MIRL_TEST_HEARTBEAT_MS")) {
        period = std::chrono::milliseconds(std::atoi(text));
    }
    std::function<void()> beat = [&] {
        heartbeat.expires_after(period);
        heartbeat.async_wait([&](const std::error_code& error) {
            if (error) {
                return;
            }
            server->sendEvent(JSONValue::Object{{"event", "heartbeat"}, {"version", 1}});
            beat();
        });
    };
    if (period.count() > 0) {
        beat();
    }
    asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) {
        heartbeat.cancel();
        server->stop();
        loop.stop();
    });
    loop.run();
    server->stop();
    if (!server->waitUntilIdle(std::chrono::seconds(5))) {
        // Threads still use the loop: leave without destroying it under them.
        std::fprintf(stderr, "Mirl Helper: threads_parked\n");
        std::fflush(nullptr);
        std::_Exit(3);
    }
    return 0;
}
