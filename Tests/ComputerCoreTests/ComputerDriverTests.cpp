/*
 * Exercises the `ComputerDriver` and `ControlIndicator` interfaces through small recording
 * subclasses. `MinimalDriver` overrides only the required operations, so the tests can pin the
 * base class's defaults for the rest. It also suspends inside its coroutines, so the tests can
 * check where the caller resumes. `RecordingIndicator` keeps each call's argument in public
 * fields, and the last test reads them back after calling only through a base-class reference.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "ComputerDriver.hpp"
#include "ControlIndicator.hpp"
#include "Failures.hpp"
#include "TestSupport.hpp"

namespace mirl {
namespace {

// A driver that implements only what has no default, and records what it
// was asked, so the interface's defaults and its coroutine shape can be seen.
class MinimalDriver : public ComputerDriver {
  public:
    // The third permission is false, so `allGranted` on this value would be false.
    Permissions permissions() override { return {true, true, false}; }
    // Only the three known permission names pass; any other kind throws `unknownPermission`, which
    // the defaults test checks with "camera".
    void requestPermission(const std::string& kind) override {
        if (kind != "accessibility" && kind != "screenRecording" && kind != "inputMonitoring") {
            throw failure::unknownPermission;
        }
    }
    asio::awaitable<Observation> observe(Session session, JSONValue::Object, bool image,
                                         bool) override {
        // Posting to the current executor forces a real suspension, so the caller's resumption is
        // actually exercised rather than completing inline.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        Frame frame{"f1", 1, session.bundleId, 1, 2, {0, 0, 10, 10}, 10, 10};
        co_return Observation{frame, JSONValue::Object{{"image", image}}};
    }
    asio::awaitable<JSONValue> windows(std::string bundleId) override {
        co_return JSONValue(bundleId);
    }
    void validate(const Frame&, bool) override {}
    asio::awaitable<JSONValue> perform(std::string method, Session, std::optional<Frame>,
                                       JSONValue::Object,
                                       std::function<bool()> isCurrent) override {
        // `isCurrent` is checked before each step and the loop stops at five steps. The reported
        // `steps` therefore shows how many checks returned true before the first false.
        int steps = 0;
        while (steps < 5 && isCurrent()) {
            ++steps;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        co_return JSONValue::Object{{"method", method}, {"steps", steps}};
    }
    void releaseInput() override {}
    void invalidateReferences() override {}
};

// `MinimalDriver` overrides none of these four operations, so the expectations describe the base
// class's behaviour. For example, `appName` falls back to returning the bundle identifier
// unchanged.
TEST(ComputerDriver, DefaultsOfTheOptionalOperations) {
    MinimalDriver driver;
    EXPECT_FALSE(driver.screenLocked());
    EXPECT_EQ(driver.idleMs(), std::nullopt);
    EXPECT_EQ(driver.appName("com.example.notes"), "com.example.notes");
    EXPECT_NO_THROW(driver.ownerHandedBack());
    EXPECT_FAILURE(driver.requestPermission("camera"), failure::unknownPermission);
}

// `allGranted` is true only when all three flags are true; each single false flag, and all three
// false, make it false.
TEST(ComputerDriver, PermissionsAreUsableOnlyWhenAllAreGranted) {
    const struct {
        Permissions permissions;
        bool usable;
    } kCases[] = {
        {{true, true, true}, true},   {{false, true, true}, false},   {{true, false, true}, false},
        {{true, true, false}, false}, {{false, false, false}, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(c.permissions.allGranted(), c.usable);
    }
}

// The coroutine is spawned on an `io_context` that `run()` drives on the test thread. `run()`
// returns only once the coroutine finishes, so `answer.get()` does not block. `resumedOn` must
// then equal the test thread's ID.
TEST(ComputerDriver, AsynchronousOperationsResumeOnTheCallersExecutor) {
    asio::io_context mainLoop;
    MinimalDriver driver;
    Session session;
    session.bundleId = "com.example.notes";
    int checks = 0;
    std::thread::id resumedOn;

    auto request = [&]() -> asio::awaitable<JSONValue> {
        Observation observation = co_await driver.observe(session, {}, true, false);
        EXPECT_EQ(observation.frame.bundleId, "com.example.notes");
        // The progress check turns false after the second step.
        JSONValue result = co_await driver.perform("type", session, observation.frame, {},
                                                   [&] { return ++checks <= 2; });
        resumedOn = std::this_thread::get_id();
        co_return result;
    };
    std::future<JSONValue> answer = asio::co_spawn(mainLoop, request(), asio::use_future);
    mainLoop.run();

    EXPECT_EQ(answer.get(), (JSONValue(JSONValue::Object{{"method", "type"}, {"steps", 2}})));
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// An indicator that records the calls the service makes.
class RecordingIndicator : public ControlIndicator {
  public:
    bool isVisible() override { return visible; }
    // Only the session ID is kept, which is enough to confirm which session was shown.
    void show(const Session& session) override { shown = session.sessionId; }
    void update(ControlState state, const std::optional<Frame>&) override { last = state; }
    void hide() override { visible = false; }
    std::vector<std::uint32_t> excludedWindowIDs() override { return {100, 101}; }
    void presentActivity(const std::optional<std::string>& text) override { activity = text; }
    void presentBotColor(const std::string& color) override { this->color = color; }
    // Approval is granted at once by calling `approve` synchronously; the rejection callback is
    // ignored.
    void presentApproval(const std::string&, std::function<void()> approve,
                         std::function<void()>) override {
        approve();
    }
    // `finish`, like `hide`, only clears `visible`.
    void finish() override { visible = false; }

    bool visible = true;
    std::string shown;
    std::optional<ControlState> last;
    std::optional<std::string> activity;
    std::string color;
};

// Every call goes through the `ControlIndicator` reference, so the checks confirm that each
// override is reached by virtual dispatch.
TEST(ControlIndicator, IsReachedThroughTheInterfaceAlone) {
    RecordingIndicator recording;
    ControlIndicator& indicator = recording;
    Session session;
    session.sessionId = "s1";
    indicator.show(session);
    indicator.update(ControlState::human, std::nullopt);
    indicator.presentActivity("Clicking in Notes");
    indicator.presentBotColor("teal");
    bool approved = false;
    indicator.presentApproval(
        "Send the mail?", [&] { approved = true; }, [] {});
    EXPECT_EQ(recording.shown, "s1");
    EXPECT_EQ(recording.last, ControlState::human);
    EXPECT_EQ(recording.activity, "Clicking in Notes");
    EXPECT_EQ(recording.color, "teal");
    EXPECT_TRUE(approved);
    EXPECT_EQ(indicator.excludedWindowIDs(), (std::vector<std::uint32_t>{100, 101}));
    indicator.hide();
    EXPECT_FALSE(indicator.isVisible());
}

}  // namespace
}  // namespace mirl
