// The compiled machines: the published vectors in both versions with hardware and table
// AES, secure and not; the page schemes of their code buffers; switching versions on a
// live machine; the class rows of randomx_vm_new; and the full-dataset machine against
// the light one on a dataset whose pages are computed when first read.
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "published_vectors.h"
#include "randomx/cache.h"
#include "randomx/common.h"
#include "randomx/compiled_vm.h"
#include "randomx/cpu.h"
#include "randomx/randomx.h"

namespace {

using AA = randomx::AlignedAllocator<64>;
using LightSoft = randomx::CompiledLightVm<AA, true, false>;
using LightSoftSecure = randomx::CompiledLightVm<AA, true, true>;
using LightHard = randomx::CompiledLightVm<AA, false, false>;
using LightHardSecure = randomx::CompiledLightVm<AA, false, true>;
using FullSoft = randomx::CompiledVm<AA, true, false>;
using FullHard = randomx::CompiledVm<AA, false, false>;

using randomx::testing::VECTORS;

// Hashes input with the machine and returns the 32-byte result as hex, the form the vectors are
// stored in.
std::string hash_hex(randomx_vm* vm, std::string_view input) {
    std::array<std::uint8_t, 32> hash{};
    randomx_vm_hash(vm, input.data(), input.size(), hash.data());
    return qb::bytes_hex(hash);
}

// Asks the processor itself; the hardware AES tests are skipped when this is false.
bool has_aes() { return randomx::CpuFeatures().has_aes(); }

// The permissions ("rwxp", "r-xp", ...) of the mapping that holds `address`.
std::string mapping_permissions(const void* address) {
    // Each /proc/self/maps line starts with "begin-end perms", the addresses in hex. The mapping
    // is chosen when the address lies in the half-open range [begin, end).
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        const auto dash = range.find('-');
        const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (target >= begin && target < end) {
            return permissions;
        }
    }
    // Also returned when the maps file cannot be read, since the loop then sees no lines.
    return "unmapped";
}

// Every test shares one cache built from the published Argon2 salt and the first vector's key, so
// hashes can be compared with the published values.
class CompiledMachines : public ::testing::Test {
protected:
    // One cache for the whole suite, with its own compiled code: building it is the slow part.
    static void SetUpTestSuite() {
        cache = randomx_cache_new(randomx_cpu_flags());
        ASSERT_NE(cache, nullptr);
        // Without the published salt the cache would use its own default salt, and no published
        // vector would match.
        randomx::set_argon_salt(cache, randomx::PUBLISHED_ARGON_SALT);
        randomx_cache_init(cache, VECTORS[0].key.data(), VECTORS[0].key.size());
        ASSERT_TRUE(cache->is_initialized());
    }
    static void TearDownTestSuite() {
        randomx_cache_free(cache);
        cache = nullptr;
    }

    // Builds a version-1 machine and then a version-2 machine (FLAG_V2 added) from the same flags,
    // and checks every vector against the matching expected column. A failed ASSERT_NE here ends
    // only this helper, not the calling test.
    static void check_vectors(randomx_flags flags) {
        for (bool v2 : {false, true}) {
            randomx_vm* vm = randomx_vm_new(v2 ? flags | FLAG_V2 : flags, cache, nullptr);
            ASSERT_NE(vm, nullptr);
            for (const auto& vector : VECTORS) {
                SCOPED_TRACE(std::string(v2 ? "version 2: " : "version 1: ") + std::string(vector.input));
                EXPECT_EQ(hash_hex(vm, vector.input), v2 ? vector.v2 : vector.v1);
            }
            randomx_vm_free(vm);
        }
    }

    // Static inline, so no separate definition outside the class is needed.
    static inline randomx_cache* cache = nullptr;
};

TEST_F(CompiledMachines, PublishedVectorsTableAes) { check_vectors(FLAG_JIT); }

TEST_F(CompiledMachines, PublishedVectorsTableAesSecure) { check_vectors(FLAG_JIT | FLAG_SECURE); }

TEST_F(CompiledMachines, PublishedVectorsHardwareAes) {
    if (!has_aes()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    check_vectors(FLAG_JIT | FLAG_HARD_AES);
}

TEST_F(CompiledMachines, PublishedVectorsHardwareAesSecure) {
    if (!has_aes()) {
        GTEST_SKIP() << "no AES instructions on this processor";
    }
    check_vectors(FLAG_JIT | FLAG_HARD_AES | FLAG_SECURE);
}

// The dynamic_cast checks the concrete class each flag combination yields. The template arguments
// are allocator, table AES and secure, per the aliases above. Hardware-AES rows are only checked
// when the processor has AES.
TEST_F(CompiledMachines, RandomxVmNewPicksTheCompiledRows) {
    const auto make = [](randomx_flags flags) { return randomx_vm_new(flags, cache, nullptr); };

    randomx_vm* vm = make(FLAG_JIT);
    EXPECT_NE(dynamic_cast<LightSoft*>(vm), nullptr);
    randomx_vm_free(vm);

    vm = make(FLAG_JIT | FLAG_SECURE);
    EXPECT_NE(dynamic_cast<LightSoftSecure*>(vm), nullptr);
    randomx_vm_free(vm);

    if (has_aes()) {
        vm = make(FLAG_JIT | FLAG_HARD_AES | FLAG_V2);
        EXPECT_NE(dynamic_cast<LightHard*>(vm), nullptr);
        // FLAG_V2 must stay in the machine's flags, not be consumed by class selection.
        EXPECT_EQ(vm->flags & FLAG_V2, FLAG_V2);
        randomx_vm_free(vm);

        vm = make(FLAG_JIT | FLAG_HARD_AES | FLAG_SECURE);
        EXPECT_NE(dynamic_cast<LightHardSecure*>(vm), nullptr);
        randomx_vm_free(vm);
    }

    // A full-dataset machine without a dataset is refused.
    EXPECT_EQ(randomx_vm_new(FLAG_JIT | FLAG_FULL_MEM, nullptr, nullptr), nullptr);
}

// Without FLAG_SECURE the code buffer stays writable and executable, both before and after a hash.
TEST_F(CompiledMachines, NonSecureBufferIsWritableAndExecutableThroughout) {
    randomx_vm* vm = randomx_vm_new(FLAG_JIT, cache, nullptr);
    ASSERT_NE(vm, nullptr);
    const auto* machine = dynamic_cast<LightSoft*>(vm);
    ASSERT_NE(machine, nullptr);
    const std::uint8_t* code = machine->compiler().code_buffer();
    EXPECT_EQ(mapping_permissions(code), "rwxp");
    hash_hex(vm, "input");
    EXPECT_EQ(mapping_permissions(code), "rwxp");
    randomx_vm_free(vm);
}

// With FLAG_SECURE the buffer must be read-execute each time code generation finishes. The machine
// must still produce the published hash.
TEST_F(CompiledMachines, SecureBufferIsReadExecuteAfterEveryGeneration) {
    randomx_vm* vm = randomx_vm_new(FLAG_JIT | FLAG_SECURE, cache, nullptr);
    ASSERT_NE(vm, nullptr);
    auto* machine = dynamic_cast<LightSoftSecure*>(vm);
    ASSERT_NE(machine, nullptr);
    const std::uint8_t* code = machine->compiler().code_buffer();
    // After the superscalar hash was compiled in set_cache.
    EXPECT_EQ(mapping_permissions(code), "r-xp");
    // 64-byte aligned; the bytes after the first three are zero-initialised.
    alignas(64) std::uint8_t seed[64] = {1, 2, 3};
    vm->init_scratchpad(seed);
    vm->run_program(seed);
    EXPECT_EQ(mapping_permissions(code), "r-xp");
    EXPECT_EQ(hash_hex(vm, VECTORS[0].input), VECTORS[0].v1);
    EXPECT_EQ(mapping_permissions(code), "r-xp");
    randomx_vm_free(vm);
}

// The cache's own compiled code is also left read-execute.
TEST_F(CompiledMachines, CacheCodeIsReadExecute) {
    ASSERT_NE(cache->jit, nullptr);
    EXPECT_EQ(mapping_permissions(cache->jit->code_buffer()), "r-xp");
}

// The version switch takes effect at the next program; the superscalar hash, the same in
// both versions, is not recompiled.
TEST_F(CompiledMachines, SwitchingVersionsRegeneratesFromTheNextProgram) {
    // Runs the same checks for the plain and the secure code-buffer schemes.
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "not secure");
        const randomx_flags base = secure ? FLAG_JIT | FLAG_SECURE : FLAG_JIT;
        randomx_vm* vm = randomx_vm_new(base | FLAG_V2, cache, nullptr);
        ASSERT_NE(vm, nullptr);
        EXPECT_EQ(hash_hex(vm, VECTORS[0].input), VECTORS[0].v2);
        // No new machine is made: the very next hash already follows version 1, and version 2
        // returns after enable_v2.
        vm->disable_v2();
        EXPECT_EQ(hash_hex(vm, VECTORS[0].input), VECTORS[0].v1);
        EXPECT_EQ(hash_hex(vm, VECTORS[1].input), VECTORS[1].v1);
        vm->enable_v2();
        EXPECT_EQ(hash_hex(vm, VECTORS[1].input), VECTORS[1].v2);
        randomx_vm_free(vm);
    }
}

// Two machines sharing one cache must agree on every input, including the empty one.
TEST_F(CompiledMachines, TwoMachinesOfOneCacheAgree) {
    randomx_vm* first = randomx_vm_new(FLAG_JIT | FLAG_V2, cache, nullptr);
    randomx_vm* second = randomx_vm_new(FLAG_JIT | FLAG_V2, cache, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (std::string_view input : {"", "a", "quorlan", "The quick brown fox jumps over the lazy dog"}) {
        SCOPED_TRACE(std::string(input));
        EXPECT_EQ(hash_hex(first, input), hash_hex(second, input));
    }
    randomx_vm_free(first);
    randomx_vm_free(second);
}

// A full dataset (2 GiB and 32 MiB) of which only the pages a hash reads are computed:
// the memory is mapped inaccessible and a read fault fills the page's 64 items with the
// cache's compiled dataset-init code. Prefetches never fault.
class LazyDataset {
public:
    // Faults are handled in 4096-byte units, which is 64 dataset items of CACHE_LINE_SIZE bytes.
    static constexpr std::size_t PAGE = 4096;
    // The whole dataset's byte size; the mapping reserves it without committing memory.
    static constexpr std::size_t SIZE = randomx::DATASET_ITEM_COUNT * randomx::CACHE_LINE_SIZE;

    // If mmap fails, record.memory stays null, so dataset() returns null, no handler is installed
    // and the destructor does nothing. On success the earlier SIGSEGV action is saved for
    // restoration.
    explicit LazyDataset(randomx_cache* cache) {
        void* memory = mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) {
            return;
        }
        source = cache;
        record.memory = static_cast<std::uint8_t*>(memory);
        // A signal handler gets no pointer to user data, so it finds this object through the
        // static; only one LazyDataset can be live at a time.
        active = this;
        struct sigaction action {};
        action.sa_sigaction = &LazyDataset::on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous);
    }
    ~LazyDataset() {
        if (record.memory != nullptr) {
            sigaction(SIGSEGV, &previous, nullptr);
            munmap(record.memory, SIZE);
            active = nullptr;
        }
    }
    LazyDataset(const LazyDataset&) = delete;
    LazyDataset& operator=(const LazyDataset&) = delete;

    randomx_dataset* dataset() { return record.memory != nullptr ? &record : nullptr; }

private:
    // Rounds the fault down to its page: an offset of 10000 gives 10000 / 4096 * 4096 = 8192. The
    // page is made readable and writable before dataset_init writes to it. Items 8192 / 64 = 128
    // up to 192 are then filled. On return the faulting read is retried and now succeeds.
    static void on_fault(int, siginfo_t* info, void*) {
        LazyDataset* self = active;
        auto* address = static_cast<std::uint8_t*>(info->si_addr);
        if (self == nullptr || address < self->record.memory || address >= self->record.memory + SIZE) {
            // Not ours: fall back to the default action, which ends the test loudly.
            signal(SIGSEGV, SIG_DFL);
            return;
        }
        const std::size_t page = static_cast<std::size_t>(address - self->record.memory) / PAGE * PAGE;
        mprotect(self->record.memory + page, PAGE, PROT_READ | PROT_WRITE);
        const auto first = static_cast<std::uint32_t>(page / randomx::CACHE_LINE_SIZE);
        const auto end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(first + PAGE / randomx::CACHE_LINE_SIZE, randomx::DATASET_ITEM_COUNT));
        self->source->dataset_init(self->source, self->record.memory + page, first, end);
    }

    static inline LazyDataset* active = nullptr;
    // The cache whose dataset_init fills pages, and whose pointer it is also handed.
    randomx_cache* source = nullptr;
    // Only memory is set; it is the dataset handed to the full machine.
    randomx_dataset record{};
    // The earlier SIGSEGV action, put back by the destructor before the memory is unmapped.
    struct sigaction previous {};
};

// One program each (a hash would fault in too many pages to stay quick).
TEST_F(CompiledMachines, FullDatasetMachineMatchesTheLightOne) {
    // Both machines run one program from the same seed; then their registers and scratchpads must
    // match byte for byte.
    LazyDataset lazy(cache);
    ASSERT_NE(lazy.dataset(), nullptr);
    // Hardware AES is used only if the processor reports it, so both machines use the same AES
    // kind.
    const randomx_flags aes = randomx_cpu_flags() & FLAG_HARD_AES;
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "version 2" : "version 1");
        const randomx_flags flags = FLAG_JIT | aes | (v2 ? FLAG_V2 : FLAG_DEFAULT);
        randomx_vm* full = randomx_vm_new(flags | FLAG_FULL_MEM, nullptr, lazy.dataset());
        randomx_vm* light = randomx_vm_new(flags, cache, nullptr);
        ASSERT_NE(full, nullptr);
        ASSERT_NE(light, nullptr);
        EXPECT_TRUE(dynamic_cast<FullSoft*>(full) != nullptr || dynamic_cast<FullHard*>(full) != nullptr);
        // The full machine must be a full-dataset class, not a light one.
        EXPECT_TRUE(dynamic_cast<LightSoft*>(full) == nullptr && dynamic_cast<LightHard*>(full) == nullptr);

        for (randomx_vm* vm : {full, light}) {
            alignas(64) std::uint8_t seed[64];
            for (int i = 0; i < 64; ++i) {
                // The seed differs per version: byte 3 is 21 for version 1 and 22 for version 2.
                seed[i] = static_cast<std::uint8_t>(i * 7 + (v2 ? 1 : 0));
            }
            vm->init_scratchpad(seed);
            // Each program starts from the same floating-point rounding mode, whatever the
            // previous run left behind.
            randomx_vm::reset_rounding_mode();
            vm->run_program(seed);
        }
        EXPECT_EQ(std::memcmp(&full->registers, &light->registers, sizeof(full->registers)), 0);
        EXPECT_EQ(std::memcmp(full->scratchpad, light->scratchpad, randomx::SCRATCHPAD_SIZE), 0);
        randomx_vm_free(full);
        randomx_vm_free(light);
    }
    // Leaves the rounding mode reset for the tests that follow.
    randomx_vm::reset_rounding_mode();
}

}  // namespace
