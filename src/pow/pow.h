// The proof-of-work service: one light-mode RandomX machine owned by the thread
// "randomx", reached only through PowHandle.
//
//   auto pow = PowHandle::start(on_build_failure); // self-test, then the thread
//   pow->prepare(Algorithm::V2, key);              // build ahead of need, no answer
//   auto value = co_await pow->hash(Algorithm::V2, key, header);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/u256.h"
#include "job/algorithm.h"
#include "job/header.h"
#include "pow/pow_error.h"
#include "randomx/wrapper.h"

namespace qb {

// The proof-of-work value: the RandomX hash for V1, the version 2 commitment for V2.
using PowValue = Bytes32;
using PowReply = std::expected<PowValue, PowError>;

// Takes one reply on the thread "randomx". A reply that is never given (the thread went
// away) is given as ThreadStopped when the sender is dropped.
class PowReplySender {
public:
    explicit PowReplySender(std::move_only_function<void(PowReply)> deliver)
        : deliver_(std::move(deliver)) {}
    PowReplySender(PowReplySender&&) noexcept = default;
    PowReplySender& operator=(PowReplySender&&) noexcept;
    ~PowReplySender();

    void send(PowReply reply);

private:
    std::move_only_function<void(PowReply)> deliver_;
};

struct PowRequest {
    struct Prepare {
        Algorithm algorithm;
        Bytes32 key;
    };
    struct Hash {
        Algorithm algorithm;
        Bytes32 key;
        HeaderBlob header;
        PowReplySender reply;
    };
    std::variant<Prepare, Hash> request;
};

// The thread's one machine and what it was built for.
struct RandomXMachine {
    Algorithm algorithm;
    Bytes32 key;
    randomx::RandomXVm vm;
};

class PowQueue;

// Told, on the thread "randomx", of every machine that could not be built, for a prepare
// or for a hash: work that needs it cannot be checked.
using PowBuildFailed = std::function<void(const PowError&)>;

// Cheap to copy; the thread runs as long as a copy exists.
class PowHandle {
public:
    // A handle whose thread is already gone: prepares are ignored and every hash is
    // answered ThreadStopped. Only tests need it, since a started thread outlives its handles.
    static PowHandle stopped();

    // Chooses the engine's flags (service_flags), runs the self-test with them, then
    // starts the thread. `on_build_failure` may be empty.
    static std::expected<PowHandle, PowError> start(PowBuildFailed on_build_failure = {});

    void prepare(Algorithm algorithm, const Bytes32& key) const;

    // The value, computed on the thread "randomx"; the caller's coroutine is resumed on
    // its own executor and holds no worker thread meanwhile. Everything is taken by value:
    // the operation may start after the caller's arguments (and this handle) are gone.
    boost::asio::awaitable<PowReply> hash(Algorithm algorithm, Bytes32 key, HeaderBlob header) const;

    // The same with a completion token; the reply is posted to the handler's executor.
    template <typename Token>
    auto async_hash(Algorithm algorithm, Bytes32 key, HeaderBlob header, Token&& token) const {
        return boost::asio::async_initiate<Token, void(PowReply)>(
            [handle = *this, algorithm, key, header](auto handler) {
                auto executor = boost::asio::prefer(
                    boost::asio::get_associated_executor(handler),
                    boost::asio::execution::outstanding_work.tracked);
                handle.send_hash(algorithm, key, header,
                          PowReplySender([handler = std::move(handler),
                                          executor](PowReply reply) mutable {
                              // The executor moves into the post, so the thread "randomx"
                              // keeps no hold on the asker's runtime once it has replied.
                              boost::asio::post(std::move(executor),
                                                [handler = std::move(handler),
                                                 reply = std::move(reply)]() mutable {
                                                    handler(std::move(reply));
                                                });
                          }));
            },
            token);
    }

    // Queues a hash whose reply is taken by `reply` on the thread "randomx".
    void send_hash(Algorithm algorithm, const Bytes32& key, const HeaderBlob& header,
                   PowReplySender reply) const;

private:
    struct Sender;
    explicit PowHandle(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}
    std::shared_ptr<Sender> sender_;
};

// The flags every machine of the service is built with: the processor's, without FLAG_JIT
// (so interpreted, the same values more slowly) when the system refuses memory that is
// writable and executable, which it then says in one WARN.
randomx::RandomXFlags service_flags();

// The pieces of the service, exposed for tests and the start-up check; `flags` are the
// service's (FLAG_V2 is added for version 2 machines).
std::expected<randomx::RandomXCache, PowError> new_cache(randomx::RandomXFlags flags,
                                                         const Bytes32& key);
std::expected<randomx::RandomXCache, PowError> new_cache(randomx::RandomXFlags flags,
                                                         std::span<const std::uint8_t> key);
std::expected<randomx::RandomXVm, PowError> new_vm(randomx::RandomXFlags flags,
                                                   Algorithm algorithm, randomx::RandomXCache cache);
std::expected<PowValue, PowError> checked_hash(const randomx::RandomXVm& vm,
                                               std::span<const std::uint8_t> input);
std::expected<PowValue, PowError> compute_pow(Algorithm algorithm, const randomx::RandomXVm& vm,
                                              std::span<const std::uint8_t> input);
std::expected<RandomXMachine*, PowError> ensure_machine(std::optional<RandomXMachine>& slot,
                                                        randomx::RandomXFlags flags,
                                                        Algorithm algorithm, const Bytes32& key);
std::expected<void, PowError> self_test(randomx::RandomXFlags flags);

// The version 1 hash of "This is a test" under "test key 000" with this coin's salt.
extern const Bytes32 SELF_TEST_EXPECTED;

}  // namespace qb
