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
// echo and slow include "order", the number of gated requests completed
// before them. SIGTERM or SIGINT stops the server and exits with status 0; a
// failed start prints "Mirl Helper: <code>" and exits with status 1.
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Failures.hpp"
#include "MainRunLoop.hpp"
#include "SocketServer.hpp"

namespace {

using mirl::JSONValue;
using mirl::Request;
using mirl::Response;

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
        server->start();
    } catch (const mirl::HelperFailure& failure) {
        std::fprintf(stderr, "Mirl Helper: %s\n", failure.code.c_str());
        return 1;
    }
    asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) {
        server->stop();
        loop.stop();
    });
    loop.run();
    // Connection threads may still be parked waiting on the stopped loop;
    // leave without running destructors underneath them.
    std::fflush(nullptr);
    std::_Exit(0);
}
