// The owned wrapper: argument checks before the engine, error texts, shared caches.
#include "randomx/wrapper.h"

#include <gtest/gtest.h>

#include "published_vectors.h"

#include <string>
#include <string_view>
#include "base/hex.h"

namespace randomx {
namespace {

// Views the characters of text as bytes without copying, so the span is only valid while text's
// storage lives; string literals, as used here, live for the whole program.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using qb::bytes_hex;

// The published vectors are computed with the published Argon2 salt, "RandomX" and 0x03.
constexpr std::uint8_t PUBLISHED_SALT[] = {'R', 'a', 'n', 'd', 'o', 'm', 'X', 0x03};

// One cache is built for the whole suite, under the key "test key 000" and the published salt.
// Tests copy it, and each copy adds a reference to the same engine cache.
class WrapperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto cache = RandomXCache::create(RandomXFlags::recommended(), bytes("test key 000"),
                                          PUBLISHED_SALT);
        ASSERT_TRUE(cache.has_value());
        // The created cache is moved into a heap object so it outlives this function. The static
        // pointer holds the suite's reference until TearDownTestSuite deletes it.
        published_cache = new RandomXCache(std::move(*cache));
    }
    static void TearDownTestSuite() {
        delete published_cache;
        published_cache = nullptr;
    }
    static RandomXCache* published_cache;
};
RandomXCache* WrapperTest::published_cache = nullptr;

TEST(RandomXErrorText, EachVariantWrapsItsDetail) {
    struct Case {
        RandomXError::Kind kind;
        const char* detail;
        const char* text;
    };
    const Case cases[] = {
        {RandomXError::Kind::Creation, "Could not allocate cache",
         "Problem creating the RandomX object: Could not allocate cache"},
        {RandomXError::Kind::Flags, "No dataset and FLAG_FULL_MEM set",
         "Problem with configuration flags: No dataset and FLAG_FULL_MEM set"},
        {RandomXError::Kind::Parameters, "key is empty",
         "Problem with parameters supplied: key is empty"},
        {RandomXError::Kind::Unknown, "RandomX calculated hash was empty",
         "Unknown problem running RandomX: RandomX calculated hash was empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The extra parentheses stop the comma inside the braced initializer from splitting the
        // macro's arguments.
        EXPECT_EQ((RandomXError{c.kind, c.detail}.text()), c.text);
    }
}

TEST(RandomXFlagsTest, RecommendedNeverSelectsVersion2) {
    EXPECT_FALSE(RandomXFlags::recommended().has(FLAG_V2));
    // The recommended flags are exactly the detected CPU flags with the version 2 bit cleared, so
    // version 2 is only ever chosen explicitly through with(FLAG_V2).
    EXPECT_EQ(RandomXFlags::recommended().bits,
              static_cast<std::uint32_t>(randomx_cpu_flags()) & ~std::uint32_t{FLAG_V2});
}

TEST(RandomXCacheTest, EmptyKeyIsRefusedBeforeAnyAllocation) {
    // The empty span has size 0, and it is rejected with a Parameters error rather than reaching
    // the engine.
    auto cache = RandomXCache::create(RandomXFlags::recommended(), {});
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().text(), "Problem with parameters supplied: key is empty");
}

TEST_F(WrapperTest, MachineCreationRulesInOrder) {
    RandomXFlags flags = RandomXFlags::recommended();
    // The copy shares the fixture's cache: one reference for the fixture plus one for this copy
    // gives a count of 2.
    RandomXCache cache = *published_cache;
    ASSERT_EQ(cache.use_count(), 2);

    // A cache without a dataset under FLAG_FULL_MEM, whatever else is set.
    auto full = RandomXVm::create(flags.with(FLAG_FULL_MEM).with(FLAG_V2), cache, std::nullopt);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().text(),
              "Problem with configuration flags: No dataset and FLAG_FULL_MEM set");
    EXPECT_EQ(cache.use_count(), 2) << "a failed creation releases the reference it was given";

    // With neither a cache nor a dataset, the failure is a creation error, not a flag error.
    auto nothing = RandomXVm::create(flags, std::nullopt, std::nullopt);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().text(), "Problem creating the RandomX object: Failed to allocate VM");

    // The dataset keeps its own reference to the cache, which raises the count from 2 to 3.
    RandomXDataset dataset(new randomx_dataset{}, cache);
    EXPECT_EQ(cache.use_count(), 3);
    // The flags carry no FLAG_FULL_MEM, so this is a light machine, and a light machine given only
    // a dataset is refused for having no cache.
    auto light_with_dataset = RandomXVm::create(flags, std::nullopt, dataset);
    ASSERT_FALSE(light_with_dataset.has_value());
    EXPECT_EQ(light_with_dataset.error().text(),
              "Problem with configuration flags: No cache and FLAG_FULL_MEM not set");
}

TEST_F(WrapperTest, MachineKeepsItsCacheAliveUntilDropped) {
    RandomXCache cache = *published_cache;
    {
        // The machine holds one reference to the cache: fixture, local copy and machine make 3.
        auto vm = RandomXVm::create(RandomXFlags::recommended(), cache, std::nullopt);
        ASSERT_TRUE(vm.has_value());
        EXPECT_EQ(cache.use_count(), 3);
        // Moving the machine transfers its reference instead of adding one, so the count stays at
        // 3.
        RandomXVm moved = std::move(*vm);
        EXPECT_EQ(cache.use_count(), 3);
    }
    // Leaving the scope destroys the moved machine, and its reference goes with it.
    EXPECT_EQ(cache.use_count(), 2);
}

TEST_F(WrapperTest, HashChecksItsInputAndReproducesThePublishedVector) {
    auto vm = RandomXVm::create(RandomXFlags::recommended(), *published_cache, std::nullopt);
    ASSERT_TRUE(vm.has_value());

    // An empty input is refused with a Parameters error before any hashing.
    auto empty = vm->hash({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "Problem with parameters supplied: input was empty");

    auto hash = vm->hash(bytes("This is a test"));
    ASSERT_TRUE(hash.has_value());
    // This is the version 1 hash of this input under the fixture's key and salt.
    EXPECT_EQ(bytes_hex(*hash), "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");

    // The flag check comes before the input check.
    auto commitment = vm->hash_and_commitment({});
    ASSERT_FALSE(commitment.has_value());
    // hash_and_commitment is defined only for machines created with FLAG_V2, so this version 1
    // machine refuses it.
    EXPECT_EQ(commitment.error().text(),
              "Problem with configuration flags: the commitment is defined for RandomX v2: "
              "create the VM with FLAG_V2");
}

TEST_F(WrapperTest, Version2MachineGivesItsHashAndTheCommitment) {
    auto vm = RandomXVm::create(RandomXFlags::recommended().with(FLAG_V2), *published_cache,
                                std::nullopt);
    ASSERT_TRUE(vm.has_value());
    const char* v2_hash = "22ec6b861b3eb23686b2efbad69513c967ecfce80983df66c9c5b4fbfb4cdb6f";

    // The same input gives a different hash on a version 2 machine than on version 1.
    auto hash = vm->hash(bytes("This is a test"));
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(bytes_hex(*hash), v2_hash);

    auto both = vm->hash_and_commitment(bytes("This is a test"));
    ASSERT_TRUE(both.has_value());
    // The first element of the pair equals the plain hash; the second is the commitment computed
    // from the input and that hash.
    EXPECT_EQ(bytes_hex(both->first), v2_hash);
    // hashlib.blake2b(b"This is a test" + v2 hash, digest_size=32)
    EXPECT_EQ(bytes_hex(both->second), "133be717399046b03ae82ce8ddd9d1ee4d3ea7fca03a50dec09b6848cbb98e18");

    // On a version 2 machine the flag check passes, so this time it is the empty input that fails.
    auto empty = vm->hash_and_commitment({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "Problem with parameters supplied: input was empty");
}

}  // namespace
}  // namespace randomx
