#include "HelperMain.hpp"

#include <asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "ControlLease.hpp"
#include "ControlOverlay.hpp"
#include "DesktopFactory.hpp"
#include "Failures.hpp"
#include "HelperService.hpp"
#include "MainRunLoop.hpp"
#include "NativeComputerDriver.hpp"
#include "OverlayBridge.hpp"
#include "OverlayIndicatorAdapter.hpp"
#include "RunLoopOverlayScheduler.hpp"
#include "RunLoopTimer.hpp"
#include "SocketServer.hpp"

namespace mirl {

namespace {

constexpr double tickIntervalSeconds = 0.25;
// After a stop signal the server's threads end within a send time-out; this
// leaves room for a slow peer before giving up on an orderly teardown.
constexpr std::chrono::seconds serverQuietTimeout{5};
// An action still running when the loop stopped ends at its next step (a
// drag waits 16 ms between steps); a tree read ends within its own budget.
constexpr std::chrono::seconds inFlightDrainTimeout{3};

[[noreturn]] void failStart(std::string_view code) {
    std::fprintf(stderr, "Mirl Helper: %.*s\n", static_cast<int>(code.size()), code.data());
    std::fflush(stderr);
    std::_Exit(1);
}

// Leaves the process with `status` without running destructors, for when a
// thread may still be using what they would free.
[[noreturn]] void leaveNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// An owner-side trigger that calls the service if it still exists. Triggers
// belong to objects (input service, timer, observers) that the service does
// not own, so they never keep it alive.
template <typename Call>
std::function<void()> toService(const std::shared_ptr<HelperService>& service, Call call) {
    return [weak = std::weak_ptr<HelperService>(service), call = std::move(call)] {
        if (auto live = weak.lock()) {
            call(*live);
        }
    };
}

// The process's object graph, in the order it is built; members are torn
// down in reverse, the desktop and the main loop last.
class Helper {
  public:
    Helper(std::string socketPath, std::string capability);
    // The overlay's factory points at this desktop; it goes first.
    ~Helper() { OverlayBridge::make.reset(); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Starts the socket server, the tick, the observers and the signal
    // handling. Throws the start-up failure.
    void start();
    // Runs the main loop until a stop signal, then shuts down in order.
    // Returns the exit status.
    int runUntilStopped();

  private:
    // Every request runs through here on the main thread, counted so that
    // shutdown can wait for those still in flight.
    static asio::awaitable<Response> answer(Helper* helper, std::weak_ptr<HelperService> service,
                                            Request request);
    void onStopSignal();
    // Lets requests that were in flight when the loop stopped run to their
    // end, so that no suspended request outlives the desktop it works on.
    bool drainInFlight();

    std::string socketPath_;
    std::string capability_;
    // Requests being answered; main thread only. Declared before the loop:
    // a request the loop still holds when it goes counts itself out here.
    int inFlight_ = 0;
    MainRunLoop loop_;
    std::unique_ptr<platform::Desktop> desktop_;
    std::shared_ptr<NativeComputerDriver> driver_;
    std::shared_ptr<HelperService> service_;
    std::shared_ptr<SocketServer> server_;
    std::unique_ptr<platform::RunLoopTimer> tickTimer_;
    platform::ObserverToken sessionResignObserver_;
    platform::ObserverToken screenLockObserver_;
    std::unique_ptr<asio::signal_set> stopSignals_;
};

Helper::Helper(std::string socketPath, std::string capability)
    : socketPath_(std::move(socketPath)), capability_(std::move(capability)) {
    // The desktop stands for the Mac's window server, workspace and
    // application object; this is the one place that picks its backend.
    desktop_ = platform::makeDesktop(loop_);
    desktop_->application().setActivationPolicy(platform::ActivationPolicy::accessory);

    // The overlay runs every indicator call on the main thread. This thread
    // becomes the main thread once the loop runs; until then (the indicator
    // is created during start-up) it already is, and the loop could not run
    // a hop for it anyway.
    auto loopHop = overlay::OverlayIndicatorAdapter::hopOnto(loop_);
    auto startThread = std::this_thread::get_id();
    overlay::ControlOverlay::registerOverlay(
        overlay::OverlayDesktop{desktop_->panels(), desktop_->notifications(),
                                desktop_->workspace(), desktop_->userDefaults(),
                                std::make_shared<overlay::RunLoopOverlayScheduler>(loop_.context()),
                                desktop_->hotKeys().shortcutLabel(InputService::stopHotKeyModifiers,
                                                                  ".")},
        [loopHop, startThread](const std::function<void()>& body) {
            if (std::this_thread::get_id() == startThread) {
                body();
                return;
            }
            loopHop(body);
        });

    // The driver builds its input, permission, capture and accessibility
    // services on the desktop; until the indicator exists, captures exclude
    // nothing.
    driver_ = std::make_shared<NativeComputerDriver>(*desktop_);
    platform::Clock& clock = desktop_->clock();
    ControlLease lease([&clock] { return clock.wallMs(); },
                       [&clock] { return clock.uptimeSeconds(); });
    service_ = HelperService::create(driver_, nullptr, std::move(lease));

    // The owner's buttons on the pill. Without an overlay the service has no
    // indicator, and refuses to let a bot act.
    if (OverlayBridge::make) {
        service_->setIndicator((*OverlayBridge::make)(
            toService(service_,
                      [](HelperService& service) { service.humanTakeover("owner_takeover"); }),
            toService(service_,
                      [](HelperService& service) {
                          try {
                              service.ownerHandBack(std::nullopt, std::nullopt);
                          } catch (const std::exception&) {
                              // The pill stays as it is; the owner may try again.
                          }
                      }),
            toService(service_,
                      [](HelperService& service) { service.stop("owner_stop", "stopped"); })));
    }

    // Screen captures leave out the indicator's own windows.
    std::weak_ptr<HelperService> weakService = service_;
    driver_->setExcludedWindowIDs([weakService]() -> std::vector<std::uint32_t> {
        auto live = weakService.lock();
        if (!live || !live->indicator()) {
            return {};
        }
        return live->indicator()->excludedWindowIDs();
    });

    // The monitor sees the owner's input before the overlay does. A press on
    // the pill would otherwise first hand control to the owner, which swaps
    // the pill's buttons, and then land on whatever button now sits under
    // the pointer: "Take over" would become "Hand back" and give control
    // straight back to the bot. Taking over one turn of the main loop later
    // lets the press reach the button the owner saw.
    InputService& input = driver_->input();
    auto physicalTakeover =
        toService(service_, [](HelperService& service) { service.humanTakeover("physical_input"); });
    input.onHuman = [this, physicalTakeover] { loop_.post(physicalTakeover); };
    input.onStop = toService(service_, [](HelperService& service) {
        service.stop("owner_stop", "stopped");
    });
    input.onMonitorLost = toService(service_, [](HelperService& service) {
        service.stop("human_monitor_lost", "permission_lost");
    });
}

asio::awaitable<Response> Helper::answer(Helper* helper, std::weak_ptr<HelperService> service,
                                         Request request) {
    struct InFlight {
        int& count;
        explicit InFlight(int& counter) : count(++counter) {}
        ~InFlight() { --count; }
    } inFlight(helper->inFlight_);
    auto live = service.lock();
    if (!live) {
        co_return Response(request.requestId, failure::nativeFailure);
    }
    co_return co_await live->handle(std::move(request));
}

void Helper::start() {
    std::weak_ptr<HelperService> weakService = service_;
    server_ = SocketServer::create(
        socketPath_, std::move(capability_),
        [this, weakService](Request request) { return answer(this, weakService, std::move(request)); },
        toService(service_,
                  [](HelperService& service) { service.stop("server_disconnected", "stopped"); }),
        loop_);
    std::weak_ptr<SocketServer> weakServer = server_;
    service_->setEvent([weakServer](const JSONValue& event) {
        if (auto live = weakServer.lock()) {
            live->sendEvent(event);
        }
    });
    server_->start();

    tickTimer_ = platform::RunLoopTimer::schedule(
        loop_.context(), tickIntervalSeconds, true,
        toService(service_, [](HelperService& service) { service.tick(); }));

    platform::NotificationCenter& notifications = desktop_->notifications();
    auto sessionResigned = toService(
        service_, [](HelperService& service) { service.stop("session_inactive", "stopped"); });
    sessionResignObserver_ =
        notifications.observe(platform::Notification::sessionDidResignActive,
                              [sessionResigned](const platform::NotificationInfo&) { sessionResigned(); });
    auto screenLocked = toService(
        service_, [](HelperService& service) { service.humanTakeover("screen_locked"); });
    screenLockObserver_ =
        notifications.observe(platform::Notification::screenIsLocked,
                              [screenLocked](const platform::NotificationInfo&) { screenLocked(); });

    // Ignored first, so that a signal arriving before the set is in place
    // cannot end the helper without its orderly stop; the set then takes
    // both signals and delivers them on the main loop.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGTERM, &ignore, nullptr);
    stopSignals_ = std::make_unique<asio::signal_set>(loop_.context(), SIGTERM, SIGINT);
    stopSignals_->async_wait([this](const std::error_code& error, int) {
        if (!error) {
            onStopSignal();
        }
    });
}

void Helper::onStopSignal() {
    // Ends any session and tells the host; the "stopped" event is queued
    // for every connection just before the server shuts them.
    service_->stop("helper_exit", "stopped");
    server_->stop();
    loop_.stop();
}

int Helper::runUntilStopped() {
    loop_.run();

    tickTimer_->invalidate();
    // Covers a connection that arrived after the signal.
    server_->stop();
    driver_->input().releaseInput();

    if (!server_->waitUntilIdle(serverQuietTimeout) || !drainInFlight()) {
        // A server thread or a request still uses the objects below; the
        // process ends without freeing them underneath it.
        leaveNow(0);
    }
    return 0;
}

bool Helper::drainInFlight() {
    if (inFlight_ == 0) {
        return true;
    }
    asio::io_context& context = loop_.context();
    context.restart();
    auto deadline = std::chrono::steady_clock::now() + inFlightDrainTimeout;
    while (inFlight_ > 0 && std::chrono::steady_clock::now() < deadline) {
        context.run_one_for(std::chrono::milliseconds(20));
    }
    return inFlight_ == 0;
}

}  // namespace

std::optional<std::string> HelperMain::socketPath(std::span<char* const> arguments) {
    if (arguments.size() != 3 || std::strcmp(arguments[1], "--socket") != 0) {
        return std::nullopt;
    }
    return std::string(arguments[2]);
}

int HelperMain::run(int argc, char** argv) {
    std::optional<std::string> path =
        socketPath(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    if (!path) {
        failStart(failure::usage.code);
    }
    std::unique_ptr<Helper> helper;
    try {
        std::string capability = SocketServer::inheritedToken();
        helper = std::make_unique<Helper>(std::move(*path), std::move(capability));
        helper->start();
    } catch (const HelperFailure& failure) {
        failStart(failure.code);
    } catch (const platform::DisplayUnreachableError&) {
        failStart(failure::displayUnavailable.code);
    } catch (...) {
        failStart(failure::startupFailedWord);
    }
    return helper->runUntilStopped();
}

}  // namespace mirl

int main(int argc, char** argv) { return mirl::HelperMain::run(argc, argv); }
