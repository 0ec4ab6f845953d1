// Waiting on the main run loop from other threads: every wait ends once
// the loop stops, and a wait whose requester has gone drops its task.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "MainRunLoop.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// A task that waits on the main loop far longer than any test.
asio::awaitable<int> endless(std::shared_ptr<std::atomic<bool>> began) {
    *began = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

// Runs runAndWait on a thread of its own; the outcome arrives through the
// future, so a wait that never ends fails the test instead of hanging it.
std::future<std::optional<int>> waitOn(MainRunLoop& loop,
                                       std::shared_ptr<std::atomic<bool>> began,
                                       std::function<bool()> stillWanted = {}) {
    auto outcome = std::make_shared<std::promise<std::optional<int>>>();
    auto future = outcome->get_future();
    std::thread([&loop, began, stillWanted, outcome] {
        outcome->set_value(loop.runAndWait<int>([began] { return endless(began); }, stillWanted,
                                                10ms));
    }).detach();
    return future;
}

TEST(MainRunLoopTest, StoppingTheLoopEndsEveryWait) {
    enum class When { taskRunning, taskNotBegun, afterStop };
    struct {
        const char* name;
        When when;
    } const kCases[] = {
        {"task running on the loop", When::taskRunning},
        {"task queued, loop not running", When::taskNotBegun},
        {"wait begun after the stop", When::afterStop},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Leaked on purpose: a wait that never ends must not see it destroyed.
        auto* loop = new MainRunLoop;
        std::thread main;
        if (c.when == When::taskRunning) {
            main = std::thread([loop] { loop->run(); });
        }
        auto began = std::make_shared<std::atomic<bool>>(false);
        std::future<std::optional<int>> outcome;
        if (c.when != When::afterStop) {
            outcome = waitOn(*loop, began);
        }
        if (c.when == When::taskRunning) {
            for (int i = 0; i < 500 && !*began; ++i) {
                std::this_thread::sleep_for(2ms);
            }
            ASSERT_TRUE(*began);
        } else {
            std::this_thread::sleep_for(50ms);
        }
        loop->stop();
        if (c.when == When::afterStop) {
            outcome = waitOn(*loop, began);
        }
        if (main.joinable()) {
            main.join();
        }
        ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "the wait never ended";
        EXPECT_FALSE(outcome.get().has_value());
        delete loop;
    }
}

TEST(MainRunLoopTest, TaskWhoseRequesterLeftBeforeItBeganNeverRuns) {
    MainRunLoop loop;
    auto began = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> wanted{true};
    // The loop is busy elsewhere (not running yet) while the requester leaves.
    auto outcome = waitOn(loop, began, [&wanted] { return wanted.load(); });
    std::this_thread::sleep_for(50ms);
    wanted = false;
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(outcome.get().has_value());
    // Once the loop runs, the dropped task is skipped.
    asio::steady_timer stopper(loop.context());
    stopper.expires_after(100ms);
    stopper.async_wait([&loop](const std::error_code&) { loop.stop(); });
    loop.run();
    EXPECT_FALSE(*began);
}

TEST(MainRunLoopTest, TaskThatBeganIsWaitedForEvenWhenNoLongerWanted) {
    MainRunLoop loop;
    std::thread main([&loop] { loop.run(); });
    std::atomic<bool> began{false};
    auto outcome = std::async(std::launch::async, [&] {
        return loop.runAndWait<int>(
            [&began]() -> asio::awaitable<int> {
                began = true;
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_after(200ms);
                co_await timer.async_wait(asio::use_awaitable);
                co_return 7;
            },
            [] { return false; }, 10ms);
    });
    // Dropping a task that runs would let another one in beside it.
    EXPECT_EQ(outcome.get(), std::optional<int>(7));
    EXPECT_TRUE(began);
    loop.stop();
    main.join();
}

}  // namespace
}  // namespace mirl
