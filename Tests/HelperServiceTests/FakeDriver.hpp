#pragma once

// A scriptable stand-in for the native driver: permissions, screen lock and
// idle time are plain fields; observations, window lists and actions can be
// made to fail or to suspend on the run loop until the test releases them;
// every call is recorded. Used by the scenario tests and by the helper-shaped
// test program, always on the run loop's thread.

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ComputerDriver.hpp"
#include "Failures.hpp"

namespace mirl::testing {

// Wall and monotonic clocks that move only when the test says so.
struct ManualClock {
    double wallMs = 1'700'000'000'000;
    double uptimeSeconds = 5'000;

    void advance(double ms) {
        wallMs += ms;
        uptimeSeconds += ms / 1000;
    }
};

class FakeDriver : public ComputerDriver {
  public:
    struct Performed {
        std::string method;
        std::optional<Frame> frame;
        JSONValue::Object params;
        int steps = 0;
    };

    explicit FakeDriver(std::function<double()> now) : now_(std::move(now)) {}

    // Scripted state.
    Permissions granted{true, true, true};
    bool locked = false;
    std::optional<double> idle;
    std::map<std::string, std::string, std::less<>> appNames{{"com.example.notes", "Notes"}};

    // Scripted behaviour of the next operations.
    bool holdObserve = false;
    bool holdWindows = false;
    std::optional<HelperFailure> observeFailure;
    bool observeThrowsNative = false;
    std::optional<HelperFailure> validateFailure;
    std::optional<HelperFailure> performFailure;
    // How many input steps an action takes, and the step (1-based) before
    // which it suspends until released; 0 never suspends.
    int performSteps = 1;
    int holdBeforeStep = 0;
    // Waited between steps on the run loop; zero posts instead.
    std::chrono::milliseconds stepDelay{0};
    // Called when an action starts, before its first step.
    std::function<void(const std::string& method)> onPerformStart;

    // What the service asked.
    std::vector<std::string> calls;
    std::vector<Performed> performed;
    std::vector<std::function<bool()>> progressChecks;

    std::size_t count(std::string_view call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    bool suspended() const { return held_ != nullptr; }
    // Lets a suspended operation go on.
    void release() {
        if (held_ != nullptr) {
            held_->cancel();
        }
    }

    Permissions permissions() override { return granted; }
    bool screenLocked() override { return locked; }
    std::optional<double> idleMs() override { return idle; }
    void requestPermission(const std::string& kind) override {
        calls.push_back("requestPermission:" + kind);
        if (kind != "accessibility" && kind != "screenRecording" && kind != "inputMonitoring") {
            throw failure::unknownPermission;
        }
    }

    asio::awaitable<Observation> observe(Session session, JSONValue::Object, bool image,
                                         bool viewer) override {
        calls.push_back(std::string("observe:") + (image ? "image" : "tree") +
                        (viewer ? ":viewer" : ""));
        if (holdObserve) {
            co_await hold();
        }
        if (observeThrowsNative) {
            throw std::runtime_error("capture service crashed");
        }
        if (observeFailure) {
            throw *observeFailure;
        }
        Frame frame{"frame-" + std::to_string(++frames_), now_(), session.bundleId, 42, 7,
                    Rect{10, 20, 400, 300}, 800, 600};
        JSONValue::Object result{{"frameId", frame.id}, {"image", image}, {"viewer", viewer}};
        co_return Observation{frame, result};
    }

    asio::awaitable<JSONValue> windows(std::string bundleId) override {
        calls.push_back("windows:" + bundleId);
        if (holdWindows) {
            co_await hold();
        }
        co_return JSONValue::Array{JSONValue::Object{{"windowId", 7}, {"title", "Notes"}}};
    }

    void validate(const Frame& frame, bool requireFrontmost) override {
        calls.push_back("validate:" + frame.id + (requireFrontmost ? ":frontmost" : ""));
        if (validateFailure) {
            throw *validateFailure;
        }
    }

    asio::awaitable<JSONValue> perform(std::string method, Session, std::optional<Frame> frame,
                                       JSONValue::Object params,
                                       std::function<bool()> isCurrent) override {
        calls.push_back("perform:" + method);
        progressChecks.push_back(isCurrent);
        performed.push_back(Performed{method, frame, params, 0});
        const std::size_t index = performed.size() - 1;
        if (onPerformStart) {
            onPerformStart(method);
        }
        for (int step = 1; step <= performSteps; ++step) {
            if (step == holdBeforeStep) {
                co_await hold();
            } else if (step > 1) {
                co_await pause();
            }
            if (!isCurrent()) {
                throw interruption(method);
            }
            ++performed[index].steps;
        }
        if (performFailure) {
            throw *performFailure;
        }
        co_return JSONValue::Object{
            {"performed", true}, {"method", method}, {"steps", performed[index].steps}};
    }

    void releaseInput() override { calls.push_back("releaseInput"); }
    void ownerHandedBack() override { calls.push_back("ownerHandedBack"); }
    void invalidateReferences() override { calls.push_back("invalidateReferences"); }
    std::string appName(const std::string& bundleId) override {
        auto it = appNames.find(bundleId);
        return it == appNames.end() ? bundleId : it->second;
    }

  private:
    static HelperFailure interruption(const std::string& method) {
        if (method == "type") {
            return failure::humanDuringTyping;
        }
        if (method == "drag") {
            return failure::humanDuringDrag;
        }
        return failure::humanHasControl;
    }

    // Suspends on the run loop until release() or the timer's far expiry.
    asio::awaitable<void> hold() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::hours(1));
        held_ = &timer;
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        held_ = nullptr;
    }

    // Yields to the run loop between two steps, as the native input service does.
    asio::awaitable<void> pause() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(stepDelay);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    std::function<double()> now_;
    asio::steady_timer* held_ = nullptr;
    int frames_ = 0;
};

}  // namespace mirl::testing
