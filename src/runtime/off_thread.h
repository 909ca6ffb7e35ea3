// A blocking call run on a thread of its own, awaited without holding the caller's thread.
//
//   auto cookie = co_await qb::runtime::off_thread<Result>("cookie", [path] { return read_cookie(path); });
//
// For reads that may never end (a FIFO nobody writes, a stalled mount): the thread that
// awaits stays free to take an interrupt, and the process to end, since the reading thread
// is detached and nothing waits for it but the one awaiting coroutine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace qb::runtime {

// Runs `work` on a new thread named `name` and resumes the caller on its own executor with
// the result. A thread that cannot start runs `work` on the caller's thread instead.
template <typename T>
boost::asio::awaitable<T> off_thread(std::string_view name, std::function<T()> work) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        [name = std::string(name), work = std::move(work)](auto handler) mutable {
            auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                boost::asio::execution::outstanding_work.tracked);
            using Handler = decltype(handler);
            using Executor = decltype(executor);
            struct State {
                Handler resume;
                Executor home;
                std::function<T()> work;
            };
            auto state = std::make_shared<State>(State{std::move(handler), std::move(executor), std::move(work)});
            auto finish = [state] {
                T result = state->work();
                boost::asio::post(state->home, [state, result = std::move(result)]() mutable {
                    std::move(state->resume)(std::move(result));
                });
            };
            if (!start_detached(name, finish)) finish();
        },
        boost::asio::use_awaitable);
}

}  // namespace qb::runtime
