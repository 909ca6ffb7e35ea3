/*
 * Tests for the randomx library's public interface and the shared machine base. They cover feature
 * detection from fake CPUID functions, the base machine's register and scratchpad setup, and the
 * machine class chosen for each flag combination. They also cover the MXCSR handling of a hash,
 * the null returns of failed constructors, the commitment hash and the page allocators. BaseOnlyVm
 * exposes the base's operations without an instruction loop, and the WithCache fixture builds one
 * cache per suite for the machine tests to attach. Tests that need huge pages or AES instructions
 * adapt to the host by skipping a case or expecting a null machine.
 */
#include "randomx/randomx.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "randomx/allocator.h"
#include "randomx/common.h"
#include "randomx/cpu.h"
#include "randomx/interpreted_vm.h"
#include "randomx/vm_base.h"

namespace randomx {
namespace {

using AA = AlignedAllocator<64>;
using LP = LargePageAllocator;

// Fake processors: leaf 0 gives the highest leaf, leaf 1 ECX has AES-NI (bit 25) and
// SSSE3 (bit 9), leaf 7 EBX has AVX2 (bit 5).
CpuidRegisters cpu_with_everything(std::uint32_t leaf, std::uint32_t) {
    // Leaf 0 reports 7 as the highest leaf, so the leaf 7 answer below counts.
    if (leaf == 0) return {7, 0, 0, 0};
    if (leaf == 1) return {0, 0, (1u << 25) | (1u << 9), 0};
    if (leaf == 7) return {0, 1u << 5, 0, 0};
    return {};
}
CpuidRegisters cpu_with_ssse3_only(std::uint32_t leaf, std::uint32_t) {
    if (leaf == 0) return {7, 0, 0, 0};
    if (leaf == 1) return {0, 0, 1u << 9, 0};
    return {};
}
// Reports AVX2 in leaf 7 but only leaf 1 in leaf 0: leaf 7 must not be believed.
CpuidRegisters cpu_with_aes_and_leaf_one(std::uint32_t leaf, std::uint32_t) {
    if (leaf == 0) return {1, 0, 0, 0};
    if (leaf == 1) return {0, 0, 1u << 25, 0};
    if (leaf == 7) return {0, 1u << 5, 0, 0};
    return {};
}
// Every leaf above 0 answers with all bits set, but leaf 0 reports no higher leaf, so none of
// those bits may count; the expected word for this case is the smallest of the four.
CpuidRegisters cpu_with_nothing(std::uint32_t leaf, std::uint32_t) {
    if (leaf == 0) return {0, 0, 0, 0};
    return {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
}

TEST(CpuFlags, FlagWordFromTheProcessorFeatures) {
    struct Case {
        const char* name;
        CpuidFunction cpuid;
        std::uint32_t expected;
    };
    // Each expected value is the whole flag word, so any extra or missing feature bit fails the
    // case; the third case shows AVX2 dropped when leaf 0 stops at 1.
    const Case cases[] = {
        {"AES-NI, SSSE3, AVX2", &cpu_with_everything, 106},
        {"SSSE3 only", &cpu_with_ssse3_only, 40},
        {"AES-NI, highest leaf 1", &cpu_with_aes_and_leaf_one, 10},
        {"nothing", &cpu_with_nothing, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<std::uint32_t>(cpu_flags_for(CpuFeatures(c.cpuid))), c.expected);
    }
    // The real processor must give the same word through the free function and through a default
    // CpuFeatures.
    const randomx_flags here = randomx_cpu_flags();
    EXPECT_EQ(here, cpu_flags_for(CpuFeatures()));
    // Detection must leave the caller-chosen bits clear: large pages, full memory, secure mode and
    // version 2.
    EXPECT_EQ(here & (FLAG_LARGE_PAGES | FLAG_FULL_MEM | FLAG_SECURE | FLAG_V2), FLAG_DEFAULT);
    EXPECT_NE(here & FLAG_JIT, FLAG_DEFAULT);
}

// A machine of the shared base alone, to reach its operations directly.
class BaseOnlyVm : public VmBase<AA, true> {
public:
    // Built with the default flags and with no cache or dataset attached; run_program does
    // nothing, so only the base's own steps run.
    BaseOnlyVm() : VmBase<AA, true>(FLAG_DEFAULT) {}
    void run_program(void*) override {}
};

TEST(VmBase, ScratchpadNeedsACacheOrDataset) {
    auto machine = std::make_unique<BaseOnlyVm>();
    // allocate_scratchpad refuses with invalid_argument while no cache or dataset is attached, and
    // must leave scratchpad null.
    try {
        machine->allocate_scratchpad();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Cache/Dataset not set");
    }
    EXPECT_EQ(machine->scratchpad, nullptr);
}

TEST(VmBase, InitRegistersFromEntropy) {
    auto machine = std::make_unique<BaseOnlyVm>();
    std::uint64_t* e = machine->program.entropy;
    e[0] = 0;                                      // exponent 1023: 1.0
    e[1] = 0xF800000000000000;                     // exponent 1023 + 31: 2^31
    e[2] = 0x07FFFFFFFFFFFFFF;                     // bits 52..58 are dropped: 2 - 2^-52
    e[8] = 0xFFFFFFFFFFFFFFFF;
    e[10] = 0x1234567887654321;
    e[12] = 0b1010;
    e[14] = 0xFFFFFFFFFFFFFFFF;
    e[15] = 0x5000000000C00001;

    struct OffsetCase {
        std::uint64_t entropy;
        std::uint64_t offset;
    };
    // The cases fit offset = (e[13] mod 524288) × 64: 524289 leaves 1 and gives 64, 524287 gives
    // 524287 × 64 = 33554368, and 524288 wraps to 0.
    constexpr OffsetCase offsets[] = {{524288, 0}, {524287, 33554368}, {524289, 64}, {0, 0}};
    for (const OffsetCase& c : offsets) {
        SCOPED_TRACE(c.entropy);
        e[13] = c.entropy;
        machine->init_registers();
        EXPECT_EQ(machine->dataset_offset, c.offset);
    }

    // init_registers ran once per case, so these checks see the state from the last run; only
    // e[13] changed between runs.
    EXPECT_EQ(machine->registers.a[0].lo, 1.0);
    EXPECT_EQ(machine->registers.a[0].hi, 2147483648.0);
    EXPECT_EQ(machine->registers.a[1].lo, 2.0 - 0x1p-52);
    // The all-ones word comes out 64-byte aligned and below 2^31 as 0x7FFFFFC0, and mx keeps the
    // low 32 bits of e[10].
    EXPECT_EQ(machine->mem.ma, 0x7FFFFFC0u);
    EXPECT_EQ(machine->mem.mx, 0x87654321u);
    // Each read register is chosen within its pair by one bit of e[12] = 0b1010: 0 + 0, 2 + 1, 4 +
    // 0, 6 + 1.
    EXPECT_EQ(machine->config.readReg0, 0u);
    EXPECT_EQ(machine->config.readReg1, 3u);
    EXPECT_EQ(machine->config.readReg2, 4u);
    EXPECT_EQ(machine->config.readReg3, 7u);
    // Each eMask keeps the low 22 bits of its word and puts its top four bits under 0x30: all ones
    // gives 0x3F...3FFFFF, while e[15] loses bits 22 and 23 of 0xC00001 and its top nibble 5
    // becomes 0x35.
    EXPECT_EQ(machine->config.eMask[0], 0x3F000000003FFFFFu);
    EXPECT_EQ(machine->config.eMask[1], 0x3500000000000001u);
}

TEST(VmBase, HashAndFillEqualsTheHashThenTheFill) {
    int attached = 0;  // any record will do: the base only checks that one is attached
    auto machine = std::make_unique<BaseOnlyVm>();
    machine->cache_or_dataset = &attached;
    machine->allocate_scratchpad();
    auto reference = std::make_unique<BaseOnlyVm>();
    reference->cache_or_dataset = &attached;
    reference->allocate_scratchpad();

    std::uint8_t seed[64];
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
    machine->init_scratchpad(seed);
    // The reference starts from the same scratchpad bytes and, below, the same integer registers,
    // so any difference comes from the combined call.
    std::memcpy(reference->scratchpad, machine->scratchpad, SCRATCHPAD_SIZE);
    for (int i = 0; i < 8; ++i) machine->registers.r[i] = reference->registers.r[i] = 1000 + i;

    std::uint8_t fill_state[64];
    std::memset(fill_state, 0x5A, sizeof(fill_state));
    std::uint8_t reference_state[64];
    // Both paths must start the fill from the same bytes, so the reference gets its own copy of
    // the state.
    std::memcpy(reference_state, fill_state, sizeof(fill_state));

    std::uint8_t combined[32];
    std::uint8_t separate[32];
    // The combined call must match final_result followed by init_scratchpad in that order: the
    // hash covers the state before the refill.
    machine->hash_and_fill_scratchpad(combined, sizeof(combined), fill_state);
    reference->final_result(separate, sizeof(separate));
    reference->init_scratchpad(reference_state);
    EXPECT_EQ(0, std::memcmp(combined, separate, sizeof(combined)));
    EXPECT_EQ(0, std::memcmp(machine->scratchpad, reference->scratchpad, SCRATCHPAD_SIZE));
    // The fill state left behind must match too, so that a later fill continues from the same
    // point.
    EXPECT_EQ(0, std::memcmp(fill_state, reference_state, sizeof(fill_state)));
}

// An attached cache is needed for most machine tests; one is built for the suite.
class WithCache : public ::testing::Test {
protected:
    // Built once with the host's flags; if allocation fails, cache_ stays null and every test
    // fails in SetUp.
    static void SetUpTestSuite() {
        cache_ = randomx_cache_new(randomx_cpu_flags());
        if (cache_ != nullptr) {
            randomx_cache_init(cache_, "test key 000", 12);
        }
    }
    static void TearDownTestSuite() {
        randomx_cache_free(cache_);
        cache_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(cache_, nullptr); }

    static randomx_cache* cache_;
};
randomx_cache* WithCache::cache_ = nullptr;

// Lets unique_ptr release machines through randomx_vm_free.
struct VmDeleter {
    void operator()(randomx_vm* machine) const { randomx_vm_free(machine); }
};
using VmPtr = std::unique_ptr<randomx_vm, VmDeleter>;

// A missing or unreadable file leaves count at 0, which reads as no huge pages.
bool has_huge_pages() {
    std::ifstream in("/proc/sys/vm/nr_hugepages");
    long count = 0;
    in >> count;
    return count > 0;
}

TEST_F(WithCache, InterpretedClassesByFlagRow) {
    randomx_dataset dataset_record{};  // attached only, never read
    struct Row {
        std::uint32_t flags;
        const std::type_info& type;
    };
    // The row value alone picks the class: 1 selects the large-page allocator, 2 the hardware-AES
    // form (template argument false) and 4 the full-dataset machine.
    const Row rows[] = {
        {0, typeid(InterpretedLightVm<AA, true>)}, {1, typeid(InterpretedLightVm<LP, true>)},
        {2, typeid(InterpretedLightVm<AA, false>)}, {3, typeid(InterpretedLightVm<LP, false>)},
        {4, typeid(InterpretedVm<AA, true>)},      {5, typeid(InterpretedVm<LP, true>)},
        {6, typeid(InterpretedVm<AA, false>)},     {7, typeid(InterpretedVm<LP, false>)},
    };
    const bool hard_aes = CpuFeatures().has_aes();
    for (const Row& row : rows) {
        // Secure mode and version 2 are added to every row and must not change the class.
        for (std::uint32_t extra : {0u, static_cast<std::uint32_t>(FLAG_SECURE), static_cast<std::uint32_t>(FLAG_V2)}) {
            const auto flags = static_cast<randomx_flags>(row.flags | extra);
            SCOPED_TRACE(testing::Message() << "flags " << flags);
            // Rows asking for hardware AES are skipped on processors without it.
            if ((flags & FLAG_HARD_AES) != 0 && !hard_aes) continue;
            const bool full = (flags & FLAG_FULL_MEM) != 0;
            // A full-dataset machine gets the dataset record and no cache; a light one gets the
            // shared cache.
            VmPtr machine(randomx_vm_new(flags, full ? nullptr : cache_, full ? &dataset_record : nullptr));
            // Without huge pages the large-page scratchpad cannot be made, so creation must give
            // null.
            if ((flags & FLAG_LARGE_PAGES) != 0 && !has_huge_pages()) {
                EXPECT_EQ(machine, nullptr) << "no huge pages for the scratchpad";
                continue;
            }
            ASSERT_NE(machine, nullptr);
            EXPECT_EQ(typeid(*machine), row.type);
            EXPECT_EQ(machine->flags, flags);
            // Both the machine object and its scratchpad must be 64-byte aligned.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(machine.get()) % 64, 0u);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(machine->scratchpad) % 64, 0u);
            if (!full) {
                // A light machine records the key of the cache it was built from.
                EXPECT_EQ(machine->cache_key, cache_->key);
            }
        }
    }
}

TEST_F(WithCache, VersionTwoKeepsTheClassAndTheFlag) {
    // Each row is tried with and without version 2; the class must not depend on it, while is_v2
    // follows the flag.
    for (std::uint32_t row : {0u, 2u, 8u, 10u}) {
        if ((row & FLAG_HARD_AES) != 0 && !CpuFeatures().has_aes()) continue;
        SCOPED_TRACE(row);
        VmPtr v1(randomx_vm_new(static_cast<randomx_flags>(row), cache_, nullptr));
        VmPtr v2(randomx_vm_new(static_cast<randomx_flags>(row | FLAG_V2), cache_, nullptr));
        ASSERT_NE(v1, nullptr);
        ASSERT_NE(v2, nullptr);
        EXPECT_EQ(typeid(*v1), typeid(*v2));
        EXPECT_EQ(v2->flags, static_cast<randomx_flags>(row | FLAG_V2));
        EXPECT_TRUE(v2->is_v2());
        EXPECT_FALSE(v1->is_v2());
    }
}

TEST_F(WithCache, HashLeavesTheCallersMxcsrAndRepeats) {
    VmPtr machine(randomx_vm_new(randomx_cpu_flags(), cache_, nullptr));
    ASSERT_NE(machine, nullptr);
    // The caller's MXCSR is saved so it can be restored before any assertion can end the test.
    const unsigned int saved = _mm_getcsr();
    std::uint8_t first[32];
    std::uint8_t second[32];
    // Round toward zero, no flush-to-zero: far from what the hash runs with.
    const unsigned int caller = 0x1F80 | 0x6000;
    _mm_setcsr(caller);
    randomx_vm_hash(machine.get(), "This is a test", 14, first);
    const unsigned int after = _mm_getcsr() & ~0x3Fu;  // status flags may be set
    _mm_setcsr(saved);
    EXPECT_EQ(after, caller);
    randomx_vm_hash(machine.get(), "This is a test", 14, second);
    EXPECT_EQ(0, std::memcmp(first, second, 32)) << "every hash starts afresh";
    // An all-zero output would mean nothing was written.
    EXPECT_NE(std::string(reinterpret_cast<char*>(first), 32), std::string(32, '\0'));
}

void throwing_initialize(randomx_cache*, const void*, std::size_t) { throw std::bad_alloc(); }

TEST_F(WithCache, FailuresGiveNull) {
    // With no cache or dataset, creation gives null instead of throwing.
    EXPECT_EQ(randomx_vm_new(randomx_cpu_flags(), nullptr, nullptr), nullptr) << "Cache/Dataset not set";

    randomx_cache* fresh = randomx_cache_new(FLAG_DEFAULT);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(randomx_vm_new(FLAG_DEFAULT, fresh, nullptr), nullptr) << "an uninitialised cache";
    // A build that fails leaves the cache uninitialised, so no machine is made from it.
    fresh->initialize = &throwing_initialize;
    // The throwing build must leave the cache uninitialised and its stored key empty.
    randomx_cache_init(fresh, "key", 3);
    EXPECT_FALSE(fresh->is_initialized());
    EXPECT_TRUE(fresh->key.empty());
    EXPECT_EQ(randomx_vm_new(FLAG_DEFAULT, fresh, nullptr), nullptr);
    randomx_cache_free(fresh);

    if (!has_huge_pages()) {
        // Cache creation asking for large pages gives null when the system has none, with or
        // without JIT.
        EXPECT_EQ(randomx_cache_new(FLAG_LARGE_PAGES), nullptr);
        EXPECT_EQ(randomx_cache_new(FLAG_LARGE_PAGES | FLAG_JIT), nullptr);
    }

    // Each free function must accept null.
    randomx_vm_free(nullptr);
    randomx_cache_free(nullptr);
    randomx_dataset_free(nullptr);
}

TEST(Dataset, FreeRunsItsRelease) {
    // Static, so the captureless lambda, which converts to a plain function pointer, can still
    // count calls.
    static int released = 0;
    auto* dataset = new randomx_dataset{};
    dataset->release = [](randomx_dataset*) { ++released; };
    // randomx_dataset_free must call release exactly once.
    randomx_dataset_free(dataset);
    EXPECT_EQ(released, 1);
}

TEST(Commitment, Blake2b256OfInputThenHash) {
    std::uint8_t hash[32];
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i);
    std::uint8_t out[32];
    randomx_commitment("This is a test", 14, hash, out);
    // hashlib.blake2b(b"This is a test" + bytes(range(32)), digest_size=32)
    const std::uint8_t expected[32] = {0xab, 0xda, 0x5b, 0xce, 0xca, 0x4f, 0x9f, 0xd4, 0xc3, 0x0f, 0xde,
                                       0x86, 0xc7, 0x74, 0xb0, 0xb9, 0x8e, 0xab, 0x9e, 0x76, 0x68, 0x43,
                                       0xf6, 0x15, 0xc0, 0xd7, 0x18, 0x57, 0xfc, 0x4d, 0xc6, 0xc6};
    EXPECT_EQ(0, std::memcmp(out, expected, 32));
}

TEST(PageMemory, MapProtectUnmap) {
    constexpr std::size_t size = 81920;
    // 81920 bytes is twenty 4096-byte pages; the mapping must start on a page boundary.
    void* pages = alloc_memory_pages(size);
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages) % 4096, 0u);
    // Writing the last byte shows that the whole requested range is mapped writable.
    static_cast<std::uint8_t*>(pages)[size - 1] = 1;
    EXPECT_TRUE(set_pages_rx(pages, size));
    EXPECT_TRUE(set_pages_rwx(pages, size));
    EXPECT_TRUE(set_pages_rw(pages, size));
    free_memory_pages(pages, size);
    free_memory_pages(nullptr, size);
    // An impossible 2^62-byte request fails differently by allocator: the page mapper returns null
    // and the aligned allocator throws bad_alloc.
    EXPECT_EQ(alloc_memory_pages(std::size_t{1} << 62), nullptr);
    EXPECT_THROW(AA::alloc_memory(std::size_t{1} << 62), std::bad_alloc);
    void* aligned = AA::alloc_memory(100);
    // Even a 100-byte allocation is 64-byte aligned.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
    AA::free_memory(aligned, 100);
}

}  // namespace
}  // namespace randomx
