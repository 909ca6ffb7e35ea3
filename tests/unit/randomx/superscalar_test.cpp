/*
 * Checks the superscalar generator, its executor, the reciprocal and shared arithmetic helpers,
 * and the portable dataset item. A suite fixture generates CACHE_ACCESSES programs for each of 40
 * keys once, keeping the generator's trace of decode cycles with each program. The
 * GeneratedPrograms tests walk these shared samples to check operand ranges, register-choice
 * rules, the address register and the sequence of decoder buffers. The other tests use
 * single-instruction programs, fixed generator states or a cache over zero pages, so that each
 * expected value can be worked out by hand.
 */
#include "randomx/superscalar.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>

#include "randomx/blake2_generator.h"
#include "randomx/common.h"
#include "randomx/dataset.h"
#include "randomx/randomx.h"

namespace randomx {
namespace {

using T = SuperscalarType;

// The reciprocal by its definition, floor(2^(64 + floor(log2 d)) / d), in 128 bits.
std::uint64_t reciprocal_by_definition(std::uint32_t d) {
    // 31 minus the count of leading zeros gives floor(log2 d), so d must be nonzero. For d = 3:
    // log2 is 1, and 2^65 / 3 floors to 0xAAAAAAAAAAAAAAAA.
    int log2 = 31 - __builtin_clz(d);
    // The largest shift is 64 + 31 = 95, which fits in 128 bits.
    unsigned __int128 numerator = static_cast<unsigned __int128>(1) << (64 + log2);
    return static_cast<std::uint64_t>(numerator / d);
}

TEST(Reciprocal, KnownValuesAndDefinition) {
    struct Case {
        std::uint32_t divisor;
        std::uint64_t expected;
    };
    constexpr Case cases[] = {
        {3, 0xAAAAAAAAAAAAAAAA},
        {5, 0xCCCCCCCCCCCCCCCC},
        {0xFFFFFFFF, 0x8000000080000000},
        {7, 0x9249249249249249},
        {0x80000001, 0xFFFFFFFE00000003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        EXPECT_EQ(reciprocal(c.divisor), c.expected);
        EXPECT_EQ(reciprocal_by_definition(c.divisor), c.expected);
    }
    // The randomised check compares reciprocal with the definition over 10000 generated divisors.
    Blake2Generator generator("reciprocals", 11);
    for (int i = 0; i < 10000; ++i) {
        std::uint32_t d = generator.next_u32();
        // x & (x - 1) is zero for zero and for powers of two, so both are skipped. This also keeps
        // zero away from __builtin_clz.
        if ((d & (d - 1)) == 0) continue;
        ASSERT_EQ(reciprocal(d), reciprocal_by_definition(d)) << d;
    }
}

TEST(SharedOperations, RotationsAndHighMultiplications) {
    constexpr std::uint64_t x = 0x0123456789ABCDEF;
    // Rotation counts act modulo 64: 64 behaves like 0, and 68 like 4.
    EXPECT_EQ(rotate_right(x, 64), x);
    EXPECT_EQ(rotate_left(x, 0), x);
    EXPECT_EQ(rotate_right(x, 0), x);
    EXPECT_EQ(rotate_right(x, 4), 0xF0123456789ABCDE);
    EXPECT_EQ(rotate_left(x, 4), 0x123456789ABCDEF0);
    EXPECT_EQ(rotate_left(x, 68), rotate_left(x, 4));
    EXPECT_EQ(rotate_right(x, 63), rotate_left(x, 1));

    struct Case {
        std::uint64_t a, b, high_unsigned, high_signed;
    };
    // These are the high 64 bits of the 128-bit product. For example, 2^32 * 2^32 = 2^64 has high
    // part 1 both unsigned and signed.
    constexpr Case cases[] = {
        {0, 0xFFFFFFFFFFFFFFFF, 0, 0},
        {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFE, 0},  // -1 * -1 = 1
        {0xFFFFFFFFFFFFFFFF, 1, 0, 0xFFFFFFFFFFFFFFFF},                   // -1 * 1 = -1
        {std::uint64_t{1} << 63, 2, 1, 0xFFFFFFFFFFFFFFFF},               // -2^63 * 2 = -2^64
        {0x100000000, 0x100000000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(mul_high_unsigned(c.a, c.b), c.high_unsigned);
        EXPECT_EQ(static_cast<std::uint64_t>(
                      mul_high_signed(static_cast<std::int64_t>(c.a), static_cast<std::int64_t>(c.b))),
                  c.high_signed);
    }
}

// The six kinds that read a separate source register. Every other kind must have src equal to dst.
bool has_source(T type) {
    return type == T::ISUB_R || type == T::IXOR_R || type == T::IADD_RS || type == T::IMUL_R ||
           type == T::IMULH_R || type == T::ISMULH_R;
}

// The register-choice group of each kind and the parameter visible in the program (the
// high multiplications draw theirs at random, so they are left out).
int group_of(T type) {
    // ISUB_R shares IADD_RS's group, and the C8 and C9 forms fold into C7. An ISUB_R right after
    // an IADD_RS on the same dst and src therefore counts as a repeat.
    switch (type) {
        case T::ISUB_R: return static_cast<int>(T::IADD_RS);
        case T::IADD_C8:
        case T::IADD_C9: return static_cast<int>(T::IADD_C7);
        case T::IXOR_C8:
        case T::IXOR_C9: return static_cast<int>(T::IXOR_C7);
        default: return static_cast<int>(type);
    }
}

int visible_group_parameter(const SuperscalarInstruction& instruction) {
    // Kinds without a source report -1, so for them only the group decides whether an instruction
    // repeats the last one.
    return has_source(instruction.type()) ? instruction.src : -1;
}

// Many programs from many keys, with the generator's trace of decode cycles.
class GeneratedPrograms : public ::testing::Test {
protected:
    static constexpr int KEYS = 40;

    struct Sample {
        SuperscalarProgram program;
        SuperscalarTrace trace;
    };

    static void SetUpTestSuite() {
        samples_ = new std::vector<Sample>();
        for (int key = 0; key < KEYS; ++key) {
            std::string seed = "superscalar key " + std::to_string(key);
            // One generator per key, fed the key text. The key's programs are drawn one after
            // another from it, so each program depends on the ones before it.
            Blake2Generator generator(seed.data(), seed.size(), 0);
            for (std::uint32_t i = 0; i < CACHE_ACCESSES; ++i) {
                auto sample = std::make_unique<Sample>();
                generate_superscalar(sample->program, generator, &sample->trace);
                samples_->push_back(*sample);
            }
        }
    }
    static void TearDownTestSuite() {
        delete samples_;
        samples_ = nullptr;
    }

    // The vector is shared by every test in the suite and lives from SetUpTestSuite to
    // TearDownTestSuite.
    static std::vector<Sample>* samples_;
};
std::vector<GeneratedPrograms::Sample>* GeneratedPrograms::samples_ = nullptr;

TEST_F(GeneratedPrograms, OperandsAreWithinTheirRules) {
    for (const Sample& sample : *samples_) {
        const SuperscalarProgram& program = sample.program;
        ASSERT_GT(program.size, 0u);
        ASSERT_LE(program.size, SUPERSCALAR_MAX_SIZE);
        ASSERT_GE(program.address_register, 0);
        ASSERT_LT(program.address_register, 8);
        for (std::uint32_t i = 0; i < program.size; ++i) {
            const SuperscalarInstruction& instruction = program.instructions[i];
            SCOPED_TRACE(testing::Message() << "instruction " << i << " " << superscalar_type_name(instruction.type()));
            ASSERT_LT(instruction.opcode, SUPERSCALAR_TYPE_COUNT);
            ASSERT_LT(instruction.dst, 8);
            ASSERT_LT(instruction.src, 8);
            switch (instruction.type()) {
                // IADD_RS never writes r5.
                case T::IADD_RS: EXPECT_NE(instruction.dst, 5); break;
                case T::IROR_C:
                    // Rotation amounts must lie in 1 to 63, so no rotation leaves the value
                    // unchanged.
                    EXPECT_GE(instruction.imm32, 1u);
                    EXPECT_LE(instruction.imm32, 63u);
                    break;
                case T::IMUL_RCP:
                    EXPECT_NE(instruction.imm32 & (instruction.imm32 - 1), 0u) << "zero or a power of two";
                    break;
                default: break;
            }
            // Kinds without a source keep src equal to dst. Kinds with a source must use a
            // different register, except the high multiplications, which may use the same one.
            if (!has_source(instruction.type())) {
                EXPECT_EQ(instruction.src, instruction.dst);
            } else if (instruction.type() != T::IMULH_R && instruction.type() != T::ISMULH_R) {
                EXPECT_NE(instruction.src, instruction.dst);
            }
        }
    }
}

TEST_F(GeneratedPrograms, DestinationNeverRepeatsTheLastGroupAndParameter) {
    int imul_chains = 0;
    for (const Sample& sample : *samples_) {
        const SuperscalarProgram& program = sample.program;
        int last_group[8];
        int last_parameter[8];
        std::fill(std::begin(last_group), std::end(last_group), -1);
        std::fill(std::begin(last_parameter), std::end(last_parameter), -1);
        for (std::uint32_t i = 0; i < program.size; ++i) {
            const SuperscalarInstruction& instruction = program.instructions[i];
            SCOPED_TRACE(testing::Message() << "instruction " << i);
            T type = instruction.type();
            if (type != T::IMULH_R && type != T::ISMULH_R) {
                // An instruction may not repeat both the group and the visible parameter of the
                // last write to its destination. IXOR_R r2 with r3 right after IXOR_R r2 with r3
                // would fail here.
                EXPECT_FALSE(last_group[instruction.dst] == group_of(type) &&
                             last_parameter[instruction.dst] == visible_group_parameter(instruction));
            }
            // An IMUL_R onto a register whose last write was also IMUL_R is a chained
            // multiplication.
            if (type == T::IMUL_R && last_group[instruction.dst] == static_cast<int>(T::IMUL_R)) {
                ++imul_chains;
                // Chained multiplication is allowed only right after a throw-away.
                EXPECT_TRUE(sample.trace.after_throw_away[i]);
            }
            last_group[instruction.dst] = group_of(type);
            // -2 never equals a visible parameter (-1 or 0 to 7). After a high multiplication, any
            // instruction may therefore follow on that register.
            last_parameter[instruction.dst] =
                (type == T::IMULH_R || type == T::ISMULH_R) ? -2 : visible_group_parameter(instruction);
        }
    }
    // Guards against a sample set that never exercises the throw-away rule.
    EXPECT_GT(imul_chains, 0) << "the samples should include chains after a throw-away";
}

TEST_F(GeneratedPrograms, AddressRegisterHasTheLongestChain) {
    for (const Sample& sample : *samples_) {
        const SuperscalarProgram& program = sample.program;
        int latency[8] = {};
        for (std::uint32_t i = 0; i < program.size; ++i) {
            const SuperscalarInstruction& instruction = program.instructions[i];
            // Dependency depth, counting each instruction as one step: a write goes one step past
            // the deeper of dst and, when different, src.
            int next = latency[instruction.dst] + 1;
            if (instruction.src != instruction.dst) next = std::max(next, latency[instruction.src] + 1);
            latency[instruction.dst] = next;
        }
        // max_element returns the first maximum, so a tie goes to the lowest-numbered register.
        int best = static_cast<int>(std::max_element(std::begin(latency), std::end(latency)) - std::begin(latency));
        EXPECT_EQ(program.address_register, best);
    }
}

TEST_F(GeneratedPrograms, DecoderBuffersFollowTheCurrentInstruction) {
    // decoder_buffer_index maps a buffer's slot-size text to its index. "4,8,4" is index 0, and
    // "9,9" names no buffer, so it gives -1.
    const int buffer_4444 = decoder_buffer_index("4,4,4,4");
    const int buffer_3310 = decoder_buffer_index("3,3,10");
    ASSERT_EQ(buffer_4444, 4);
    ASSERT_EQ(buffer_3310, 5);
    ASSERT_EQ(decoder_buffer_index("4,8,4"), 0);
    ASSERT_EQ(decoder_buffer_index("9,9"), -1);
    // Indexed by buffer: the number of slots and the size of the last slot. Buffer 5, "3,3,10",
    // has 3 slots and a last slot of size 10.
    constexpr int slot_counts[6] = {3, 4, 4, 3, 4, 3};
    constexpr int last_slot_sizes[6] = {4, 3, 3, 3, 4, 10};
    int high_multiplications = 0;
    for (const Sample& sample : *samples_) {
        const SuperscalarTrace& trace = sample.trace;
        const SuperscalarProgram& program = sample.program;
        ASSERT_GT(trace.cycles, 0);
        // The first cycle has no multiplication yet: "4,4,4,4" with IMUL_R in its first three slots.
        EXPECT_EQ(trace.buffer[0], buffer_4444);
        // The first three instructions of every program are IMUL_R.
        for (int slot = 0; slot < 3; ++slot) {
            EXPECT_EQ(trace.started[0][slot], static_cast<int>(T::IMUL_R));
            EXPECT_EQ(program.instructions[slot].type(), T::IMUL_R);
        }
        for (int cycle = 0; cycle < trace.cycles; ++cycle) {
            SCOPED_TRACE(testing::Message() << "cycle " << cycle);
            const int buffer = trace.buffer[cycle];
            // A high multiplication may start only in the last slot of a buffer whose last slot
            // has size 3, and the next cycle must then use "3,3,10".
            const int last = slot_counts[buffer] - 1;
            for (int slot = 0; slot <= last; ++slot) {
                const int started = trace.started[cycle][slot];
                if (started == static_cast<int>(T::IMULH_R) || started == static_cast<int>(T::ISMULH_R)) {
                    ++high_multiplications;
                    EXPECT_EQ(slot, last);
                    EXPECT_EQ(last_slot_sizes[buffer], 3);
                    if (cycle + 1 < trace.cycles) {
                        EXPECT_EQ(trace.buffer[cycle + 1], buffer_3310);
                    }
                }
                // IMUL_RCP starts only in slot 2 of "3,3,10".
                if (started == static_cast<int>(T::IMUL_RCP)) {
                    EXPECT_EQ(buffer, buffer_3310);
                    EXPECT_EQ(slot, 2);
                }
            }
            if (buffer == buffer_3310 && trace.throw_aways == 0) {
                // Its first two slots carry the high multiplication's last two macro-ops.
                EXPECT_EQ(trace.started[cycle][0], -1);
                EXPECT_EQ(trace.started[cycle][1], -1);
            }
        }
    }
    EXPECT_GT(high_multiplications, 0);
}

TEST(GenerateSuperscalar, SameGeneratorStateGivesTheSameProgram) {
    auto first = std::make_unique<SuperscalarProgram>();
    auto second = std::make_unique<SuperscalarProgram>();
    // Two generators with equal input start in the same state and must produce the same first
    // program.
    Blake2Generator a("same key", 8);
    Blake2Generator b("same key", 8);
    generate_superscalar(*first, a);
    generate_superscalar(*second, b);
    ASSERT_EQ(first->size, second->size);
    EXPECT_EQ(0, std::memcmp(first->instructions, second->instructions, first->size * sizeof(SuperscalarInstruction)));
    EXPECT_EQ(first->address_register, second->address_register);
    // The generator has moved on: the next program differs.
    generate_superscalar(*second, b);
    EXPECT_FALSE(first->size == second->size &&
                 std::memcmp(first->instructions, second->instructions, first->size * sizeof(SuperscalarInstruction)) == 0);
}

TEST(ExecuteSuperscalar, EachKindOnTwoRegisters) {
    constexpr std::uint64_t D = 0x8000000000000005;  // r0
    constexpr std::uint64_t S = 0xFFFFFFFFFFFFFFFD;  // r1 (-3)
    struct Case {
        T type;
        std::uint8_t mod;
        std::uint32_t imm32;
        std::uint64_t expected;
    };
    // Worked values: ISUB_R gives D - (-3) = D + 3. IROR_C by 1 moves D's low bit 1 to the top, so
    // 0x4000000000000002 | 2^63 = 0xC000000000000002. ISMULH_R computes 3 * 2^63 - 15 = 1.5 * 2^64
    // - 15, whose high part is 1. IMUL_RCP with imm32 3 multiplies by reciprocal(3).
    const Case cases[] = {
        {T::ISUB_R, 0, 0, D + 3},
        {T::IXOR_R, 0, 0, D ^ S},
        {T::IADD_RS, 0x0C, 0, D + (S << 3)},      // shift (mod >> 2) & 3 = 3
        {T::IADD_RS, 0xF1, 0, D + S},             // shift 0: higher mod bits ignored
        {T::IMUL_R, 0, 0, D * S},
        {T::IROR_C, 0, 1, 0xC000000000000002},
        {T::IADD_C7, 0, 0xFFFFFFFF, D - 1},       // sign-extended
        {T::IADD_C9, 0, 0x7FFFFFFF, D + 0x7FFFFFFF},
        {T::IXOR_C8, 0, 0x80000000, D ^ 0xFFFFFFFF80000000},
        {T::IMULH_R, 0, 0, mul_high_unsigned(D, S)},
        {T::ISMULH_R, 0, 0, 1},                   // (-2^63 + 5) * -3 = 3 * 2^63 - 15
        {T::IMUL_RCP, 0, 3, D * 0xAAAAAAAAAAAAAAAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(superscalar_type_name(c.type));
        auto program = std::make_unique<SuperscalarProgram>();
        program->size = 1;
        program->address_register = 0;
        // The destination is r0 and the source is r1. r2 to r7 hold 7 and are not checked.
        program->instructions[0] = {static_cast<std::uint8_t>(c.type), 0, 1, c.mod, c.imm32};
        int_reg_t r[8] = {D, S, 7, 7, 7, 7, 7, 7};
        // Without a table, IMUL_RCP uses imm32 directly as the divisor.
        execute_superscalar(r, *program, nullptr);
        EXPECT_EQ(r[0], c.expected);
        EXPECT_EQ(r[1], S) << "the source is not written";
        if (c.type == T::IMUL_RCP) {
            // With a table, imm32 is an index into it.
            const std::uint64_t table[2] = {0, reciprocal(3)};
            program->instructions[0].imm32 = 1;
            int_reg_t again[8] = {D, S, 7, 7, 7, 7, 7, 7};
            execute_superscalar(again, *program, table);
            EXPECT_EQ(again[0], c.expected);
        }
    }
}

// A cache record over zero pages with programs that do nothing, so that an item is the
// published start values XORed with the lines the register values pick.
TEST(InitDatasetItem, StartValuesAndLineChoice) {
    // An anonymous mapping starts zero-filled, so every cache line reads as zeros until written.
    void* memory = mmap(nullptr, CACHE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto cache = std::make_unique<randomx_cache>();
    cache->memory = static_cast<std::uint8_t*>(memory);
    // Empty programs leave the registers unchanged, and address register 1 makes r1 pick each next
    // line.
    for (auto& program : cache->programs) {
        program.size = 0;
        program.address_register = 1;
    }

    std::uint64_t item[8];
    init_dataset_item(cache.get(), reinterpret_cast<std::uint8_t*>(item), 0);
    // With zero memory and empty programs, every mix step XORs zeros, so the item equals the start
    // values.
    const std::uint64_t r0 = SUPERSCALAR_MUL0;
    const std::uint64_t expected[8] = {r0,          r0 ^ 0x810a978a59f5a1fc, r0 ^ 0xa77099df38c2d846,
                                       r0 ^ 0x8126b91cbf22495c, r0 ^ 0x494d2597179f8a62, r0 ^ 0x9237efb9ceaaec0c,
                                       r0 ^ 0x2f2a56746ce62d78, r0 ^ 0x84853bf7b62ce54e};
    EXPECT_EQ(0, std::memcmp(item, expected, sizeof(item)));

    // Item 4194307 reads line 3 first (the line number is taken modulo 4194304); line 3
    // sets r1 to 5 and later programs read line 5, whose word 2 is XORed in seven times.
    std::uint64_t* words = static_cast<std::uint64_t*>(memory);
    const std::uint64_t n = CACHE_LINE_COUNT + 3;
    // r0 starts at (n + 1) * SUPERSCALAR_MUL0, and the other registers are XORs of r0 with fixed
    // constants.
    const std::uint64_t start = (n + 1) * SUPERSCALAR_MUL0;
    const std::uint64_t start_r1 = start ^ 0x810a978a59f5a1fc;
    words[3 * 8 + 1] = start_r1 ^ 5;
    words[5 * 8 + 2] = 0x1111;
    words[5 * 8 + 1] = 0;  // r1 stays 5
    init_dataset_item(cache.get(), reinterpret_cast<std::uint8_t*>(item), n);
    EXPECT_EQ(item[0], start);
    EXPECT_EQ(item[1], 5u);
    EXPECT_EQ(item[2], (start ^ 0xa77099df38c2d846) ^ 0x1111) << "seven XORs of the same word leave one";

    std::uint8_t range[3 * 64];
    // init_dataset over items 0 to 3 must equal the items computed one by one.
    init_dataset(cache.get(), range, 0, 3);
    std::uint8_t single[64];
    for (std::uint32_t i = 0; i < 3; ++i) {
        init_dataset_item(cache.get(), single, i);
        EXPECT_EQ(0, std::memcmp(range + 64 * i, single, 64));
    }
    // Every check before the unmap uses EXPECT, so the mapping is released even when a check
    // fails.
    munmap(memory, CACHE_SIZE);
}

}  // namespace
}  // namespace randomx
