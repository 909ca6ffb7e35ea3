/*
 * Owning types over the engine's raw cache, dataset and machine handles check arguments before the
 * engine is called and report failures as RandomXError values. Caches are shared through
 * shared_ptr with the engine's free as deleter. A dataset owner holds its cache, and a machine
 * holds optional references to both, so neither is freed while still in use. release frees the
 * engine machine before dropping those references.
 */
#include "randomx/wrapper.h"

#include <algorithm>

#include "randomx/cache.h"

namespace randomx {
namespace {

RandomXError error(RandomXError::Kind kind, const char* detail) { return {kind, detail}; }

}  // namespace

std::string RandomXError::text() const {
    switch (kind) {
        // Each kind prefixes the detail with a fixed sentence; the return after the switch covers
        // a kind value outside the enumerators.
        case Kind::Creation: return "Problem creating the RandomX object: " + detail;
        case Kind::Flags: return "Problem with configuration flags: " + detail;
        case Kind::Parameters: return "Problem with parameters supplied: " + detail;
        case Kind::Unknown: return "Unknown problem running RandomX: " + detail;
    }
    return detail;
}

RandomXFlags RandomXFlags::recommended() {
    // Starts from the engine's detected flags and clears FLAG_V2 whatever the detection returned.
    return RandomXFlags{static_cast<std::uint32_t>(randomx_cpu_flags())}.without(FLAG_V2);
}

std::expected<RandomXCache, RandomXError> RandomXCache::create(RandomXFlags flags,
                                                               std::span<const std::uint8_t> key) {
    return create(flags, key, {});
}

std::expected<RandomXCache, RandomXError> RandomXCache::create(
    RandomXFlags flags, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
    // An empty key is refused before anything is allocated.
    if (key.empty()) return std::unexpected(error(RandomXError::Kind::Parameters, "key is empty"));
    randomx_cache* cache = randomx_cache_new(static_cast<randomx_flags>(flags.bits));
    if (cache == nullptr) {
        return std::unexpected(error(RandomXError::Kind::Creation, "Could not allocate cache"));
    }
    // The owner is made right after allocation, so the cache is freed if a later step throws.
    std::shared_ptr<randomx_cache> owner(cache, randomx_cache_free);
    // An empty salt skips set_argon_salt and leaves the cache's default salt.
    if (!salt.empty()) set_argon_salt(cache, salt);
    randomx_cache_init(cache, key.data(), key.size());
    return RandomXCache(std::move(owner));
}

RandomXDataset::RandomXDataset(randomx_dataset* dataset, RandomXCache cache)
    : owner_(std::make_shared<Owner>(dataset, std::move(cache))) {}

// The destructor body frees the dataset before the cache member is destroyed, so the cache
// reference outlives the dataset.
RandomXDataset::Owner::~Owner() { randomx_dataset_free(dataset); }

std::expected<RandomXVm, RandomXError> RandomXVm::create(RandomXFlags flags,
                                                         std::optional<RandomXCache> cache,
                                                         std::optional<RandomXDataset> dataset) {
    // The given references are released on every failure as the optionals go out of scope.
    if (cache && !dataset && flags.has(FLAG_FULL_MEM)) {
        return std::unexpected(error(RandomXError::Kind::Flags, "No dataset and FLAG_FULL_MEM set"));
    }
    // The cases run like this: a cache only with FLAG_FULL_MEM fails on flags, neither object
    // fails on creation, and a dataset only without FLAG_FULL_MEM fails on flags. A cache only
    // without the flag, a dataset only with it, or both together reach the engine.
    if (!cache && !dataset) {
        return std::unexpected(error(RandomXError::Kind::Creation, "Failed to allocate VM"));
    }
    if (!cache && dataset && !flags.has(FLAG_FULL_MEM)) {
        return std::unexpected(
            error(RandomXError::Kind::Flags, "No cache and FLAG_FULL_MEM not set"));
    }
    randomx_vm* vm = randomx_vm_new(static_cast<randomx_flags>(flags.bits),
                                    cache ? cache->handle() : nullptr,
                                    dataset ? dataset->handle() : nullptr);
    if (vm == nullptr) {
        return std::unexpected(error(RandomXError::Kind::Creation, "Could not allocate VM"));
    }
    return RandomXVm(vm, std::move(cache), std::move(dataset), flags);
}

RandomXVm::RandomXVm(RandomXVm&& other) noexcept
    : vm_(std::exchange(other.vm_, nullptr)),
      cache_(std::move(other.cache_)),
      dataset_(std::move(other.dataset_)),
      flags_(other.flags_) {
    // A moved-from optional stays engaged around an emptied RandomXCache; reset leaves other
    // holding no references at all.
    other.cache_.reset();
    other.dataset_.reset();
}

RandomXVm& RandomXVm::operator=(RandomXVm&& other) noexcept {
    // Without this check, a self-move would free this machine in release and then take back a null
    // handle.
    if (this != &other) {
        release();
        vm_ = std::exchange(other.vm_, nullptr);
        cache_ = std::move(other.cache_);
        dataset_ = std::move(other.dataset_);
        other.cache_.reset();
        other.dataset_.reset();
        flags_ = other.flags_;
    }
    return *this;
}

RandomXVm::~RandomXVm() { release(); }

void RandomXVm::release() noexcept {
    // The engine's machine goes before the cache it reads.
    if (vm_ != nullptr) randomx_vm_free(std::exchange(vm_, nullptr));
    cache_.reset();
    dataset_.reset();
}

std::expected<std::vector<std::uint8_t>, RandomXError> RandomXVm::hash(
    std::span<const std::uint8_t> input) const {
    if (input.empty()) return std::unexpected(error(RandomXError::Kind::Parameters, "input was empty"));
    std::vector<std::uint8_t> output(32, 0);
    randomx_vm_hash(vm_, input.data(), input.size(), output.data());
    // A result of 32 zero bytes is reported as an Unknown error instead of being returned.
    if (std::all_of(output.begin(), output.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(
            error(RandomXError::Kind::Unknown, "RandomX calculated hash was empty"));
    }
    return output;
}

std::expected<std::pair<std::vector<std::uint8_t>, Hash>, RandomXError>
RandomXVm::hash_and_commitment(std::span<const std::uint8_t> input) const {
    // The flag check comes first, so a non-V2 machine reports a flags error even for empty input.
    if (!flags_.has(FLAG_V2)) {
        return std::unexpected(error(RandomXError::Kind::Flags,
                                     "the commitment is defined for RandomX v2: create the VM "
                                     "with FLAG_V2"));
    }
    if (input.empty()) return std::unexpected(error(RandomXError::Kind::Parameters, "input was empty"));
    std::vector<std::uint8_t> hash(32, 0);
    randomx_vm_hash(vm_, input.data(), input.size(), hash.data());
    Hash commitment{};
    // The commitment is computed from the input together with the hash just produced.
    randomx_commitment(input.data(), input.size(), hash.data(), commitment.data());
    return std::pair{std::move(hash), commitment};
}

}  // namespace randomx
