#include "pow/pow.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/io_error.h"
#include "log/log.h"
#include "randomx/allocator.h"
#include "runtime/runtime.h"

namespace qb {
namespace {

PowError from(const randomx::RandomXError& error) { return PowError(PowError::RandomX{error.text()}); }

}  // namespace

// The request queue: unbounded, first in first out, many senders and the one receiver on
// the thread "randomx". It knows when the last sender is gone and when the receiver is.
//
// One exception to the order: a prepare with a later prepare queued behind it is dropped
// unserved. The later one decides which machine the thread keeps, and a hash queued
// between the two builds what it needs itself, so serving the earlier one saves no build;
// a tip that flips across a key change would otherwise queue one build (a good part of a
// second) per template, ahead of every share.
class PowQueue {
public:
    bool push(PowRequest request) {
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_) return false;
            if (is_prepare(request)) ++queued_prepares_;
            requests_.push_back(std::move(request));
        }
        ready_.notify_one();
        return true;
    }

    // Blocks for the next request to serve; nullopt once no request and no sender is left.
    std::optional<PowRequest> pop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return !requests_.empty() || !senders_alive_; });
            if (requests_.empty()) return std::nullopt;
            PowRequest request = std::move(requests_.front());
            requests_.pop_front();
            if (!is_prepare(request)) return request;
            if (--queued_prepares_ == 0) return request;
        }
    }

    void close_senders() {
        {
            std::lock_guard lock(mutex_);
            senders_alive_ = false;
        }
        ready_.notify_one();
    }

    // Whatever is still queued is dropped; hash askers then hear ThreadStopped.
    void close_receiver() {
        std::deque<PowRequest> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            dropped.swap(requests_);
            queued_prepares_ = 0;
        }
    }

private:
    static bool is_prepare(const PowRequest& request) {
        return std::holds_alternative<PowRequest::Prepare>(request.request);
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PowRequest> requests_;
    std::size_t queued_prepares_ = 0;
    bool senders_alive_ = true;
    bool receiver_alive_ = true;
};

// The queue closes for the thread when the last handle drops its Sender.
struct PowHandle::Sender {
    explicit Sender(std::shared_ptr<PowQueue> queue) : queue(std::move(queue)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { queue->close_senders(); }

    std::shared_ptr<PowQueue> queue;
};

PowReplySender& PowReplySender::operator=(PowReplySender&& other) noexcept {
    if (this != &other) {
        if (deliver_) deliver_(std::unexpected(PowError(PowError::ThreadStopped{})));
        deliver_ = std::move(other.deliver_);
        other.deliver_ = nullptr;
    }
    return *this;
}

PowReplySender::~PowReplySender() {
    if (deliver_) deliver_(std::unexpected(PowError(PowError::ThreadStopped{})));
}

void PowReplySender::send(PowReply reply) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(reply));
}

// Computed by this engine once it reproduced every published RandomX vector; the
// interpreted and the compiled machines agree on it.
const Bytes32 SELF_TEST_EXPECTED{0xa4, 0x47, 0x8a, 0xfa, 0x06, 0x73, 0x82, 0x23, 0x85, 0xf3, 0x77, 0xb7, 0x71, 0x4f, 0x80, 0x89, 0x25, 0xb3, 0x8c, 0x3b, 0x6a, 0xf0, 0x7f, 0x8d, 0xe8, 0x07, 0xa8, 0xb4, 0xd7, 0xa4, 0x0d, 0x39};

randomx::RandomXFlags service_flags() {
    const randomx::RandomXFlags recommended = randomx::RandomXFlags::recommended();
    const int refused = randomx::executable_pages_refused();
    if (refused == 0) return recommended;
    LOG_WARN(log::POW,
             "the system refuses memory that is writable and executable, so RandomX runs "
             "interpreted: the same values, several times slower. Under systemd, "
             "MemoryDenyWriteExecute=yes in the unit refuses it",
             log::text("error", IoError::from_errno(refused).text()));
    return recommended.without(FLAG_JIT);
}

std::expected<randomx::RandomXCache, PowError> new_cache(randomx::RandomXFlags flags,
                                                         std::span<const std::uint8_t> key) {
    auto cache = randomx::RandomXCache::create(flags, key);
    if (!cache) return std::unexpected(from(cache.error()));
    return std::move(*cache);
}

std::expected<randomx::RandomXCache, PowError> new_cache(randomx::RandomXFlags flags,
                                                         const Bytes32& key) {
    return new_cache(flags, std::span<const std::uint8_t>(key));
}

std::expected<randomx::RandomXVm, PowError> new_vm(randomx::RandomXFlags flags,
                                                   Algorithm algorithm, randomx::RandomXCache cache) {
    if (algorithm == Algorithm::V2) flags = flags.with(FLAG_V2);
    auto vm = randomx::RandomXVm::create(flags, std::move(cache), std::nullopt);
    if (!vm) return std::unexpected(from(vm.error()));
    return std::move(*vm);
}

std::expected<PowValue, PowError> checked_hash(const randomx::RandomXVm& vm,
                                               std::span<const std::uint8_t> input) {
    auto hash = vm.hash(input);
    if (!hash) return std::unexpected(from(hash.error()));
    PowValue value{};
    std::copy_n(hash->begin(), value.size(), value.begin());
    return value;
}

std::expected<PowValue, PowError> compute_pow(Algorithm algorithm, const randomx::RandomXVm& vm,
                                              std::span<const std::uint8_t> input) {
    if (algorithm == Algorithm::V1) return checked_hash(vm, input);
    auto both = vm.hash_and_commitment(input);
    if (!both) return std::unexpected(from(both.error()));
    return both->second;
}

std::expected<RandomXMachine*, PowError> ensure_machine(std::optional<RandomXMachine>& slot,
                                                        randomx::RandomXFlags flags,
                                                        Algorithm algorithm, const Bytes32& key) {
    if (slot && slot->algorithm == algorithm && slot->key == key) return &*slot;
    // One cache at a time: the old machine (and its cache) goes before the new one is built.
    slot.reset();
    auto cache = new_cache(flags, key);
    if (!cache) return std::unexpected(cache.error());
    auto vm = new_vm(flags, algorithm, std::move(*cache));
    if (!vm) return std::unexpected(vm.error());
    slot.emplace(RandomXMachine{algorithm, key, std::move(*vm)});
    return &*slot;
}

std::expected<void, PowError> self_test(randomx::RandomXFlags flags) {
    static constexpr std::string_view key = "test key 000";
    static constexpr std::string_view input = "This is a test";
    auto as_bytes = [](std::string_view text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size());
    };
    auto cache = new_cache(flags, as_bytes(key));
    if (!cache) return std::unexpected(cache.error());
    auto vm = new_vm(flags, Algorithm::V1, std::move(*cache));
    if (!vm) return std::unexpected(vm.error());
    auto value = checked_hash(*vm, as_bytes(input));
    if (!value) return std::unexpected(value.error());
    if (*value != SELF_TEST_EXPECTED) return std::unexpected(PowError(PowError::TestVector{bytes_hex(*value)}));
    return {};
}

namespace {

// What the thread "randomx" is given: its queue, the flags of its machines and whom to
// tell of a machine it could not build.
struct PowThread {
    std::shared_ptr<PowQueue> queue;
    randomx::RandomXFlags flags;
    PowBuildFailed on_build_failure;

    void build_failed(const PowError& error) const {
        if (on_build_failure) on_build_failure(error);
    }
};

void serve_prepare(const PowThread& thread, std::optional<RandomXMachine>& slot,
                   const PowRequest::Prepare& prepare) {
    if (slot && slot->algorithm == prepare.algorithm && slot->key == prepare.key) return;
    auto started = std::chrono::steady_clock::now();
    auto machine = ensure_machine(slot, thread.flags, prepare.algorithm, prepare.key);
    if (!machine) {
        LOG_ERROR(log::POW, "could not build a RandomX machine",
                  log::display("error", machine.error().text()));
        thread.build_failed(machine.error());
        return;
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    LOG_INFO(log::POW, "built a RandomX light-mode machine",
             log::display("algorithm", prepare.algorithm), log::display("key", bytes_hex(prepare.key)),
             log::display("millis", millis));
}

void serve_hash(const PowThread& thread, std::optional<RandomXMachine>& slot, PowRequest::Hash& hash) {
    auto machine = ensure_machine(slot, thread.flags, hash.algorithm, hash.key);
    if (!machine) {
        // The asker first: its miner is answered while the bridge still serves.
        hash.reply.send(std::unexpected(machine.error()));
        thread.build_failed(machine.error());
        return;
    }
    hash.reply.send(compute_pow(hash.algorithm, (*machine)->vm, hash.header.bytes));
}

void run_pow_thread(const PowThread& thread) {
    std::optional<RandomXMachine> slot;
    while (std::optional<PowRequest> request = thread.queue->pop()) {
        if (auto* prepare = std::get_if<PowRequest::Prepare>(&request->request)) {
            serve_prepare(thread, slot, *prepare);
        } else {
            serve_hash(thread, slot, std::get<PowRequest::Hash>(request->request));
        }
    }
    slot.reset();
    thread.queue->close_receiver();
}

}  // namespace

PowHandle PowHandle::stopped() {
    auto queue = std::make_shared<PowQueue>();
    queue->close_receiver();
    return PowHandle(std::make_shared<Sender>(std::move(queue)));
}

std::expected<PowHandle, PowError> PowHandle::start(PowBuildFailed on_build_failure) {
    const randomx::RandomXFlags flags = service_flags();
    if (auto tested = self_test(flags); !tested) return std::unexpected(tested.error());
    auto queue = std::make_shared<PowQueue>();
    auto thread = runtime::spawn_thread(
        "randomx", [body = PowThread{queue, flags, std::move(on_build_failure)}] { run_pow_thread(body); });
    if (!thread) return std::unexpected(PowError(PowError::RandomX{thread.error().message()}));
    thread->detach();
    return PowHandle(std::make_shared<Sender>(std::move(queue)));
}

void PowHandle::prepare(Algorithm algorithm, const Bytes32& key) const {
    sender_->queue->push(PowRequest{PowRequest::Prepare{algorithm, key}});
}

void PowHandle::send_hash(Algorithm algorithm, const Bytes32& key, const HeaderBlob& header,
                          PowReplySender reply) const {
    // A failed push drops the request with its sender, which answers ThreadStopped.
    sender_->queue->push(PowRequest{PowRequest::Hash{algorithm, key, header, std::move(reply)}});
}

// Not a coroutine itself: a member coroutine would keep only a reference to *this.
boost::asio::awaitable<PowReply> PowHandle::hash(Algorithm algorithm, Bytes32 key, HeaderBlob header) const {
    return async_hash(algorithm, key, header, boost::asio::use_awaitable);
}

}  // namespace qb
