#pragma once

// The helper's main run loop: one Asio io_context driven by the main thread,
// the single executor of all control logic. Other threads hand work to it and
// may block until the work is done; the main thread itself never blocks on
// them.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace mirl {

class MainRunLoop {
public:
    MainRunLoop() : work_(asio::make_work_guard(context_)) {}
    MainRunLoop(const MainRunLoop&) = delete;
    MainRunLoop& operator=(const MainRunLoop&) = delete;

    asio::io_context& context() { return context_; }

    // Runs the loop on the calling thread, which becomes the main thread,
    // until stop() is called.
    void run() {
        mainThread_.store(std::this_thread::get_id());
        context_.run();
    }
    void stop() {
        work_.reset();
        context_.stop();
    }
    bool isMainThread() const { return std::this_thread::get_id() == mainThread_.load(); }

    void post(std::function<void()> job) { asio::post(context_, std::move(job)); }

    // Called from a thread other than the main thread: starts `task` on the
    // main thread and blocks until it finishes. Returns nothing when the
    // task threw or was abandoned because the loop shut down.
    template <typename T>
    std::optional<T> runAndWait(std::function<asio::awaitable<T>()> task) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> result = promise->get_future();
        asio::co_spawn(
            context_,
            [task = std::move(task), promise]() -> asio::awaitable<void> {
                try {
                    promise->set_value(co_await task());
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
            asio::detached);
        try {
            return result.get();
        } catch (...) {
            return std::nullopt;
        }
    }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<std::thread::id> mainThread_{};
};

}  // namespace mirl
