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
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
    // Ends the loop and every wait in runAndWait: work that has not finished
    // never will once the loop is stopped, so its waiters are released with
    // nothing instead of parking forever.
    void stop() {
        std::set<std::shared_ptr<Wait>> waits;
        {
            std::lock_guard lock(waitsLock_);
            stopped_ = true;
            waits.swap(waits_);
        }
        for (const auto& wait : waits) {
            {
                std::lock_guard lock(wait->mutex);
                wait->abandoned = true;
            }
            wait->changed.notify_all();
        }
        work_.reset();
        context_.stop();
    }
    bool isMainThread() const { return std::this_thread::get_id() == mainThread_.load(); }

    void post(std::function<void()> job) { asio::post(context_, std::move(job)); }

    // Called from a thread other than the main thread: starts `task` on the
    // main thread and blocks until it finishes. Returns nothing when the
    // task threw, or when the loop stopped before it finished.
    //
    // While the task has not begun, `stillWanted` (when given) is asked about
    // every `interval`; once it answers false the task is dropped and never
    // begins. A task that has begun is always waited for.
    template <typename T>
    std::optional<T> runAndWait(std::function<asio::awaitable<T>()> task,
                                std::function<bool()> stillWanted = {},
                                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
        auto wait = std::make_shared<Outcome<T>>();
        {
            std::lock_guard lock(waitsLock_);
            if (stopped_) {
                return std::nullopt;
            }
            waits_.insert(wait);
        }
        // Unregisters on every way out, so the set only holds live waits.
        struct Registration {
            MainRunLoop& loop;
            std::shared_ptr<Wait> wait;
            ~Registration() {
                std::lock_guard lock(loop.waitsLock_);
                loop.waits_.erase(wait);
            }
        } registration{*this, wait};
        asio::co_spawn(
            context_,
            [task = std::move(task), wait]() -> asio::awaitable<void> {
                {
                    std::lock_guard lock(wait->mutex);
                    if (wait->abandoned) {
                        co_return;
                    }
                    wait->started = true;
                }
                std::optional<T> value;
                try {
                    value.emplace(co_await task());
                } catch (...) {
                    // A task that threw has no value to hand back.
                }
                {
                    std::lock_guard lock(wait->mutex);
                    wait->value = std::move(value);
                    wait->finished = true;
                }
                wait->changed.notify_all();
            },
            asio::detached);
        std::unique_lock lock(wait->mutex);
        while (!wait->finished && !wait->abandoned) {
            if (!stillWanted || wait->started) {
                wait->changed.wait(lock);
                continue;
            }
            if (wait->changed.wait_for(lock, interval) == std::cv_status::no_timeout) {
                continue;
            }
            lock.unlock();
            bool wanted = stillWanted();
            lock.lock();
            if (!wanted && !wait->started && !wait->finished) {
                wait->abandoned = true;
            }
        }
        if (!wait->finished) {
            return std::nullopt;
        }
        return std::move(wait->value);
    }

private:
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool finished = false;
        bool abandoned = false;
    };
    // Held as a Wait in the set; make_shared keeps the right deleter.
    template <typename T>
    struct Outcome : Wait {
        std::optional<T> value;
    };

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<std::thread::id> mainThread_{};
    std::mutex waitsLock_;
    std::set<std::shared_ptr<Wait>> waits_;
    bool stopped_ = false;
};

}  // namespace mirl
