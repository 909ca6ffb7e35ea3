// Operations whose later step throws, outside the awaiting coroutine's frame, as a
// composed read does when it cannot allocate the body an answer announces: the step
// owns the awaiting handler, so Asio destroys the waiting task without resuming it.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qb::testing {

// Posts its one step to the awaiting handler's executor; the step throws std::bad_alloc
// where it would have completed.
template <typename Token>
auto async_step_that_throws(boost::asio::any_io_executor executor, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [executor](auto handler) {
            auto step_executor = boost::asio::get_associated_executor(handler, executor);
            boost::asio::post(step_executor, [handler = std::move(handler)]() mutable {
                bool body_held = false;  // what an allocation of the announced size gives
                if (!body_held) throw std::bad_alloc();
                std::move(handler)();
            });
        },
        token);
}

// Reads once from `socket`; the step that takes the bytes throws std::bad_alloc.
template <typename Token>
auto async_read_that_cannot_hold(boost::asio::ip::tcp::socket& socket, std::array<char, 16>& buffer,
                                 Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [&socket, &buffer, reading = false](auto& self, boost::system::error_code error = {},
                                            std::size_t = 0) mutable {
            if (!reading) {
                reading = true;
                socket.async_read_some(boost::asio::buffer(buffer), std::move(self));
                return;
            }
            if (!error) throw std::bad_alloc();
            self.complete(error);
        },
        token, socket);
}

// The shapes an awaited operation that throws takes in the bridge.
enum class ThrowingShape {
    PostedStep,        // a step of the operation's own, posted
    SocketRead,        // a real read on a loopback connection, completed by the reactor
    ChildOnAStrand,    // inside a coroutine spawned on a strand and awaited, as the node
                       // client runs each exchange
};

inline boost::asio::awaitable<void> read_that_cannot_hold() {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(executor);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_await asio::async_write(server, asio::buffer("HTTP", 4), asio::use_awaitable);
    std::array<char, 16> buffer{};
    co_await async_read_that_cannot_hold(client, buffer, asio::use_awaitable);
}

inline boost::asio::awaitable<void> awaits_an_operation_that_throws(ThrowingShape shape) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    switch (shape) {
        case ThrowingShape::PostedStep:
            co_await async_step_that_throws(executor, asio::use_awaitable);
            break;
        case ThrowingShape::SocketRead:
            co_await read_that_cannot_hold();
            break;
        case ThrowingShape::ChildOnAStrand:
            co_await asio::co_spawn(asio::make_strand(executor), read_that_cannot_hold(), asio::use_awaitable);
            break;
    }
}

}  // namespace qb::testing
