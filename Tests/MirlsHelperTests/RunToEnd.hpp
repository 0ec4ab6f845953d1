#pragma once

// Runs a coroutine on the main run loop, driven by the calling thread, until
// it finishes, and hands back its value or rethrows its failure. For tests
// and benchmarks that call the helper's coroutines from their own thread.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "MainRunLoop.hpp"

namespace mirl::testing {

// Drives the loop until `done`; a task that takes longer than `limit` is a failure.
inline void driveUntil(MainRunLoop& loop, const bool& done,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto& context = loop.context();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_one_for(std::chrono::milliseconds(50));
    }
    if (!done) {
        throw std::runtime_error("the task never finished");
    }
}

template <typename T>
T runToEnd(MainRunLoop& loop, asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(
        loop.context(),
        [&, task = std::move(task)]() mutable -> asio::awaitable<void> {
            try {
                value.emplace(co_await std::move(task));
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        },
        asio::detached);
    driveUntil(loop, done);
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*value);
}

inline void runToEnd(MainRunLoop& loop, asio::awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(
        loop.context(),
        [&, task = std::move(task)]() mutable -> asio::awaitable<void> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        },
        asio::detached);
    driveUntil(loop, done);
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace mirl::testing
