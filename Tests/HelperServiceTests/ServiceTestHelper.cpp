// A helper-shaped program for integration tests and the demo: the real
// socket server and helper service over the fake driver and indicator, with
// the 0.25 s tick, the disconnect and signal wiring of the real helper.
//
// Test-only methods, answered here before the service sees them (they stand
// for the owner at the Mac, whom no test can reach otherwise):
//   test.takeover   the human-input monitor saw the owner's own input
//   test.approve    the owner pressed Allow on the shown prompt
//   test.deny       the owner pressed Deny
//   test.performed  how many input actions the driver has carried out
// Every action also announces its start to every connection with the event
// {"event": "test.performing", "method": <method>, "version": 1}. A "drag"
// takes 3000 steps 10 ms apart (half a minute), so a test can stop it midway.
//
// SIGTERM or SIGINT stops control ("helper_exit") and the server, and exits
// with status 0; a failed start prints "Mirl Helper: <code>" and exits 1.
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "FakeDriver.hpp"
#include "FakeIndicator.hpp"
#include "HelperService.hpp"
#include "MainRunLoop.hpp"
#include "SocketServer.hpp"

namespace {

using mirl::JSONValue;
using mirl::Request;
using mirl::Response;

constexpr int dragSteps = 3000;
constexpr std::chrono::milliseconds stepDelay{10};

asio::awaitable<void> tickEvery250ms(std::weak_ptr<mirl::HelperService> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::use_awaitable);
        auto service = weak.lock();
        if (!service) {
            co_return;
        }
        service->tick();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) {
        std::fprintf(stderr, "Mirl Helper: %s\n", mirl::failure::usage.code.c_str());
        return 1;
    }
    mirl::MainRunLoop loop;
    auto now = [] { return mirl::ControlLease::wallClockMs(); };
    auto driver = std::make_shared<mirl::testing::FakeDriver>(now);
    auto indicator = std::make_shared<mirl::testing::FakeIndicator>();
    auto service = mirl::HelperService::create(driver, indicator, mirl::ControlLease());
    std::weak_ptr<mirl::HelperService> weakService = service;

    std::shared_ptr<mirl::SocketServer> server;
    auto handler = [service, driver, indicator](Request request) -> asio::awaitable<Response> {
        if (request.method == "test.takeover") {
            service->humanTakeover("physical_input");
            co_return Response(request.requestId, JSONValue::Object{});
        }
        if (request.method == "test.approve" || request.method == "test.deny") {
            if (request.method == "test.approve") {
                indicator->approve();
            } else {
                indicator->deny();
            }
            co_return Response(request.requestId, JSONValue::Object{});
        }
        if (request.method == "test.performed") {
            co_return Response(request.requestId,
                               JSONValue::Object{{"count", driver->performed.size()}});
        }
        co_return co_await service->handle(std::move(request));
    };
    try {
        std::string token = mirl::SocketServer::inheritedToken();
        server = mirl::SocketServer::create(
            argv[2], token, handler,
            [weakService] {
                if (auto live = weakService.lock()) {
                    live->stop("server_disconnected", "stopped");
                }
            },
            loop);
        server->start();
    } catch (const mirl::HelperFailure& failure) {
        std::fprintf(stderr, "Mirl Helper: %s\n", failure.code.c_str());
        return 1;
    }
    std::weak_ptr<mirl::SocketServer> weakServer = server;
    service->setEvent([weakServer](const JSONValue& event) {
        if (auto live = weakServer.lock()) {
            live->sendEvent(event);
        }
    });
    driver->onPerformStart = [driver, weakServer](const std::string& method) {
        driver->performSteps = method == "drag" ? dragSteps : 1;
        driver->stepDelay = stepDelay;
        if (auto live = weakServer.lock()) {
            live->sendEvent(JSONValue::Object{
                {"event", "test.performing"}, {"method", method}, {"version", 1}});
        }
    };

    asio::co_spawn(loop.context(), tickEvery250ms(service), asio::detached);
    asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) {
        service->stop("helper_exit", "stopped");
        server->stop();
        loop.stop();
    });
    loop.run();
    // Connection threads may still be parked waiting on the stopped loop;
    // leave without running destructors underneath them.
    std::fflush(nullptr);
    std::_Exit(0);
}
