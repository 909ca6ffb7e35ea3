// The engine where the system refuses executable memory, under the filter that systemd's
// MemoryDenyWriteExecute=yes installs: the probe names the refusal, compiled machines
// fail as values instead of faulting, and interpreted machines give the published values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/hex.h"
#include "published_vectors.h"
#include "randomx/allocator.h"
#include "randomx/wrapper.h"
#include "tests/deny_write_execute.h"

namespace randomx {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::uint8_t PUBLISHED_SALT[] = {'R', 'a', 'n', 'd', 'o', 'm', 'X', 0x03};

// Prints what a machine of `machine_flags` on a cache of `cache_flags` gives for the first
// published vector, or its error.
void report(const char* name, RandomXFlags cache_flags, RandomXFlags machine_flags) {
    const testing::Vector& vector = testing::VECTORS[0];
    auto cache = RandomXCache::create(cache_flags, bytes(vector.key), PUBLISHED_SALT);
    if (!cache) {
        std::fprintf(stderr, "%s: %s\n", name, cache.error().text().c_str());
        return;
    }
    auto vm = RandomXVm::create(machine_flags, std::move(*cache), std::nullopt);
    if (!vm) {
        std::fprintf(stderr, "%s: %s\n", name, vm.error().text().c_str());
        return;
    }
    auto hash = vm->hash(bytes(vector.input));
    std::fprintf(stderr, "%s: %s\n", name,
                 hash ? qb::bytes_hex(*hash).c_str() : hash.error().text().c_str());
}

TEST(WriteExecuteRefused, CompiledMachinesFailAsValuesAndInterpretedOnesHash) {
    ASSERT_EQ(executable_pages_refused(), 0) << "this machine allows executable memory";
    const RandomXFlags compiled = RandomXFlags::recommended();
    ASSERT_TRUE(compiled.has(FLAG_JIT));
    const RandomXFlags interpreted = compiled.without(FLAG_JIT);
    // The death test's child runs the body alone, from a fresh start of this program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (install_deny_write_execute_filter() != 0) std::exit(3);
            std::fprintf(stderr, "probe: %s\n", std::strerror(executable_pages_refused()));
            // The cache's code cannot be made executable; a machine's buffer cannot be
            // made writable and executable, nor (secure) executable after writing.
            report("compiled", compiled, compiled);
            report("compiled, interpreted cache", interpreted, compiled);
            report("secure, interpreted cache", interpreted, compiled.with(FLAG_SECURE));
            report("interpreted v1", interpreted, interpreted);
            report("interpreted v2", interpreted, interpreted.with(FLAG_V2));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "probe: Operation not permitted\n"
        "compiled: Problem creating the RandomX object: Could not allocate VM\n"
        "compiled, interpreted cache: Problem creating the RandomX object: Could not allocate VM\n"
        "secure, interpreted cache: Problem creating the RandomX object: Could not allocate VM\n"
        "interpreted v1: 639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f\n"
        "interpreted v2: 22ec6b861b3eb23686b2efbad69513c967ecfce80983df66c9c5b4fbfb4cdb6f\n");
}

}  // namespace
}  // namespace randomx
