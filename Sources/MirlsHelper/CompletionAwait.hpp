#pragma once

// Turns a desktop call that reports through a completion callback on the
// main run loop into something a coroutine on that loop can await.

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace mirl {

// Starts `start(completion)` and suspends until the desktop calls the
// completion with its result. The desktop calls it later on the main run
// loop, never from inside `start`, so the coroutine resumes there.
template <typename Result, typename Start>
asio::awaitable<Result> awaitCompletion(Start start) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [start = std::move(start)](auto handler) mutable {
            // std::function needs a copyable target; the handler runs once.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start(std::function<void(Result)>(
                [shared](Result result) { std::move (*shared)(std::move(result)); }));
        },
        asio::use_awaitable);
}

}  // namespace mirl
