// Owned objects over the engine's plain handles: shared caches, machines that keep their
// cache alive, argument checks before the engine sees anything, and error values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "randomx/randomx.h"

namespace randomx {

struct RandomXError {
    enum class Kind { Creation, Flags, Parameters, Unknown };

    Kind kind;
    std::string detail;

    std::string text() const;
    bool operator==(const RandomXError&) const = default;
};

// The engine's flag word.
struct RandomXFlags {
    std::uint32_t bits = 0;

    // What this processor supports, never version 2: callers add FLAG_V2 themselves.
    static RandomXFlags recommended();

    bool has(randomx_flags flag) const { return (bits & flag) != 0; }
    RandomXFlags with(randomx_flags flag) const { return {bits | flag}; }
    RandomXFlags without(randomx_flags flag) const { return {bits & ~static_cast<std::uint32_t>(flag)}; }
    bool operator==(const RandomXFlags&) const = default;
};

// A shared owner of one initialised cache; copies share it (atomic count), the last
// one frees it.
class RandomXCache {
public:
    static std::expected<RandomXCache, RandomXError> create(RandomXFlags flags,
                                                            std::span<const std::uint8_t> key);
    // As above, with another Argon2 salt than this coin's (tests and tools).
    static std::expected<RandomXCache, RandomXError> create(RandomXFlags flags,
                                                            std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> salt);

    randomx_cache* handle() const { return owner_.get(); }
    long use_count() const { return owner_.use_count(); }

private:
    explicit RandomXCache(std::shared_ptr<randomx_cache> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<randomx_cache> owner_;
};

// A shared owner of a full dataset and of the cache it was built from. Nothing in the
// bridge builds one; machines only accept it.
class RandomXDataset {
public:
    RandomXDataset(randomx_dataset* dataset, RandomXCache cache);

    randomx_dataset* handle() const { return owner_->dataset; }

private:
    struct Owner {
        Owner(randomx_dataset* dataset, RandomXCache cache)
            : dataset(dataset), cache(std::move(cache)) {}
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner();

        randomx_dataset* dataset;
        RandomXCache cache;
    };
    std::shared_ptr<Owner> owner_;
};

using Hash = std::array<std::uint8_t, 32>;

// One machine, used by the thread that made it. Dropping it frees the engine's machine
// first, then its cache and dataset references.
class RandomXVm {
public:
    static std::expected<RandomXVm, RandomXError> create(RandomXFlags flags,
                                                         std::optional<RandomXCache> cache,
                                                         std::optional<RandomXDataset> dataset);

    RandomXVm(RandomXVm&& other) noexcept;
    RandomXVm& operator=(RandomXVm&& other) noexcept;
    RandomXVm(const RandomXVm&) = delete;
    RandomXVm& operator=(const RandomXVm&) = delete;
    ~RandomXVm();

    // The 32-byte RandomX hash (the version 2 hash on a FLAG_V2 machine).
    std::expected<std::vector<std::uint8_t>, RandomXError> hash(
        std::span<const std::uint8_t> input) const;
    // The version 2 hash and its commitment; only on a FLAG_V2 machine.
    std::expected<std::pair<std::vector<std::uint8_t>, Hash>, RandomXError> hash_and_commitment(
        std::span<const std::uint8_t> input) const;

    RandomXFlags flags() const { return flags_; }
    const std::optional<RandomXCache>& cache() const { return cache_; }

private:
    RandomXVm(randomx_vm* vm, std::optional<RandomXCache> cache,
              std::optional<RandomXDataset> dataset, RandomXFlags flags)
        : vm_(vm), cache_(std::move(cache)), dataset_(std::move(dataset)), flags_(flags) {}
    void release() noexcept;

    randomx_vm* vm_;
    std::optional<RandomXCache> cache_;
    std::optional<RandomXDataset> dataset_;
    RandomXFlags flags_;
};

}  // namespace randomx
