#pragma once

// Turns a desktop call that completes through a callback on the main run
// loop into something a coroutine on the main thread can co_await:
//
//   ShareableContentResult result = co_await awaitCompletion<ShareableContentResult>(
//       [&](auto done) { capture.getShareableContent(options, std::move(done)); });
//
// The coroutine resumes on the main run loop with the value the desktop passed.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace mirl::platform {

template <typename Result, typename Start>
asio::awaitable<Result> awaitCompletion(Start start) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [start = std::move(start)](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start(std::function<void(Result)>(
                [shared](Result result) mutable { (*shared)(std::move(result)); }));
        },
        asio::use_awaitable);
}

}  // namespace mirl::platform
