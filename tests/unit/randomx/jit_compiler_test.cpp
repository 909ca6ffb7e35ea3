// The code generator's layout and the code it emits for the cases where the layout is
// the behaviour: branch targets, the CFROUND forms, the loop tails of each version and
// AES form, the bounds of the program and superscalar regions, and the failure to map a
// buffer.
#include "randomx/jit_compiler.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "randomx/aes.h"
#include "randomx/common.h"
#include "randomx/dataset.h"
#include "randomx/instruction.h"
#include "randomx/jit_templates.h"
#include "randomx/randomx.h"
#include "randomx/superscalar.h"

namespace {

using randomx::InstructionType;
using randomx::JitCompiler;
using randomx::VmInstruction;

VmInstruction make(InstructionType type, int dst, int src, int mod, std::uint32_t imm) {
    return VmInstruction{static_cast<std::uint8_t>(randomx::first_opcode(type)), static_cast<std::uint8_t>(dst),
                         static_cast<std::uint8_t>(src), static_cast<std::uint8_t>(mod), imm};
}

std::int32_t read_i32(const std::uint8_t* at) {
    std::int32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// Where a rel32 jump whose displacement field starts at `field` lands.
std::int32_t rel32_target(const JitCompiler& jit, std::int32_t field) {
    return field + 4 + read_i32(jit.code_buffer() + field);
}

// A program buffer of random instructions whose head is replaced by `head`.
randomx::ProgramBuffer program_with(const std::vector<VmInstruction>& head, std::uint8_t seed_byte = 1) {
    alignas(64) randomx::ProgramBuffer program;
    std::uint8_t seed[64] = {seed_byte};
    randomx::aes_generator_4r_soft(seed, sizeof(program), &program);
    // An empty head has no data pointer to copy from.
    if (!head.empty()) std::memcpy(program.instructions, head.data(), head.size() * sizeof(VmInstruction));
    return program;
}

// A program of one instruction kind throughout.
randomx::ProgramBuffer uniform_program(const VmInstruction& instr) {
    return program_with(std::vector<VmInstruction>(randomx::PROGRAM_SIZE_MAX, instr));
}

randomx::ProgramConfiguration test_config() {
    randomx::ProgramConfiguration config{};
    config.eMask[0] = 0x3A00000000123456;
    config.eMask[1] = 0x3B00000000654321;
    config.readReg0 = 1;
    config.readReg1 = 2;
    config.readReg2 = 5;
    config.readReg3 = 7;
    return config;
}

TEST(JitTemplates, LayoutOffsetsFollowFromTheTemplateSizes) {
    randomx::init_jit_template_sizes();
    const randomx::JitTemplates& templates = randomx::jit_templates();
    EXPECT_EQ(templates.program_prologue.size, 320);
    EXPECT_EQ(templates.mantissa_mask_slot, 256);
    EXPECT_EQ(templates.e_mask_slot, 272);
    EXPECT_EQ(templates.scale_mask_slot, 288);
    EXPECT_EQ(templates.program_epilogue.size, 192);
    EXPECT_EQ(templates.epilogue_offset, 81728);
    EXPECT_EQ(templates.program_prologue_light.size, 320);
    // The full-dataset prologue prefetches the first two dataset lines (0F 18: a
    // prefetch); a light machine has no dataset, so its prologue prefetches nothing.
    auto prefetches = [&templates](const randomx::CodeTemplate& prologue) {
        int count = 0;
        for (std::int32_t i = 0; i + 1 < templates.mantissa_mask_slot; ++i) {
            count += prologue.bytes[i] == 0x0F && prologue.bytes[i + 1] == 0x18;
        }
        return count;
    };
    EXPECT_EQ(prefetches(templates.program_prologue), 2);
    EXPECT_EQ(prefetches(templates.program_prologue_light), 0);
    EXPECT_EQ(std::memcmp(templates.program_prologue.bytes + templates.mantissa_mask_slot,
                          templates.program_prologue_light.bytes + templates.mantissa_mask_slot, 64),
              0);
    EXPECT_EQ(templates.scratchpad_prefetch.size, 26);
    EXPECT_EQ(templates.loop_end_size, 14);
    EXPECT_LE(templates.dataset_init.size, 128);

    JitCompiler jit;
    EXPECT_EQ(std::memcmp(jit.code_buffer(), templates.program_prologue.bytes, templates.program_prologue.size), 0);
    EXPECT_EQ(std::memcmp(jit.code_buffer() + templates.epilogue_offset, templates.program_epilogue.bytes,
                          templates.program_epilogue.size),
              0);
}

// Each tail: what the program region ends with for a version and AES form.
TEST(JitCompiler, ProgramTailsFollowTheVersionAndTheAesForm) {
    const randomx::JitTemplates& templates = randomx::jit_templates();
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::size_t instructions;
        bool soft_aes_routines;
    };
    const Case cases[] = {
        {"version 1", FLAG_DEFAULT, 256, false},
        {"version 1, hardware AES", FLAG_HARD_AES, 256, false},
        {"version 2, hardware AES", FLAG_V2 | FLAG_HARD_AES, 384, false},
        {"version 2, table AES", FLAG_V2, 384, true},
    };
    const randomx::ProgramBuffer program = program_with({});
    const randomx::ProgramConfiguration config = test_config();
    JitCompiler jit;
    for (const Case& c : cases) {
        for (bool light : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (light ? ", light" : ", full dataset"));
            jit.flags = c.flags;
            if (light) {
                jit.generate_program_light(program, config, 64 * 1000);
            } else {
                jit.generate_program(program, config);
            }
            ASSERT_EQ(jit.offsets().size(), c.instructions);
            // A full-dataset loop starts right after the prologue; a light one after the
            // code that starts its first items.
            const std::int32_t loop_head = jit.offsets()[0] - templates.loop_load.size;
            if (light) {
                EXPECT_GT(loop_head, templates.program_prologue.size);
            } else {
                EXPECT_EQ(loop_head, templates.program_prologue.size);
            }
            EXPECT_EQ(std::memcmp(jit.code_buffer() + loop_head, templates.loop_load.bytes, templates.loop_load.size), 0);
            // The prologue of the mode, without the dataset prefetches in light mode.
            const randomx::CodeTemplate& prologue = light ? templates.program_prologue_light : templates.program_prologue;
            EXPECT_EQ(std::memcmp(jit.code_buffer(), prologue.bytes, templates.e_mask_slot), 0);
            EXPECT_EQ(std::memcmp(jit.code_buffer() + templates.e_mask_slot, config.eMask, 16), 0);

            std::int32_t end = jit.code_pos();
            if (c.soft_aes_routines) {
                const std::uint8_t* slots = jit.code_buffer() + end - 16;
                std::uint64_t addresses[2];
                std::memcpy(addresses, slots, sizeof(addresses));
                EXPECT_EQ(addresses[0], reinterpret_cast<std::uint64_t>(&randomx::soft_aes_encryption_tables));
                EXPECT_EQ(addresses[1], reinterpret_cast<std::uint64_t>(&randomx::soft_aes_decryption_tables));
                EXPECT_EQ(std::memcmp(jit.code_buffer() + end - templates.soft_aes_routines.size,
                                      templates.soft_aes_routines.bytes, templates.soft_aes_table_slots),
                          0);
                end -= templates.soft_aes_routines.size;
            }
            // The loop end: sub ebx, 1; jnz to the loop start; jmp to the epilogue.
            EXPECT_EQ(jit.code_buffer()[end - 14], 0x83);
            EXPECT_EQ(jit.code_buffer()[end - 10], 0x85);
            EXPECT_EQ(rel32_target(jit, end - 9), loop_head);
            EXPECT_EQ(jit.code_buffer()[end - 5], 0xE9);
            EXPECT_EQ(rel32_target(jit, end - 4), templates.epilogue_offset);
        }
    }
}

TEST(JitCompiler, LargestProgramEndsBelowTheSuperscalarRoutine) {
    JitCompiler jit;
    jit.flags = FLAG_V2;  // the longest tail: table AES with its routines
    const randomx::ProgramBuffer program = uniform_program(make(InstructionType::FDIV_M, 3, 4, 0, 0x12345678));
    jit.generate_program_light(program, test_config(), 0);
    ASSERT_EQ(jit.offsets().size(), 384u);
    for (std::size_t i = 1; i < jit.offsets().size(); ++i) {
        ASSERT_EQ(jit.offsets()[i] - jit.offsets()[i - 1], 32) << "instruction " << i;
    }
    EXPECT_LT(jit.code_pos(), randomx::SUPERSCALAR_HASH_OFFSET);
}

// The largest code the generators can ask for, in one buffer: eight superscalar
// programs of the most instructions in the longest encoding (IMUL_RCP: a reciprocal is
// at least 2^63, so its mov takes the full 64-bit immediate), then the light program of
// the longest instructions with the longest tail. Each stays in its region: the program
// below the superscalar routines, which it leaves as they were, and the superscalar
// routines below the epilogue, which they leave as it was.
TEST(JitCompiler, LargestProgramsFitWithTheirTemplates) {
    const randomx::JitTemplates& templates = randomx::jit_templates();
    struct Programs {
        randomx::SuperscalarProgram eight[randomx::CACHE_ACCESSES];
    };
    auto programs = std::make_unique<Programs>();
    for (std::uint32_t k = 0; k < randomx::CACHE_ACCESSES; ++k) {
        randomx::SuperscalarProgram& program = programs->eight[k];
        for (randomx::SuperscalarInstruction& instruction : program.instructions) {
            instruction = {static_cast<std::uint8_t>(randomx::SuperscalarType::IMUL_RCP), static_cast<std::uint8_t>(k),
                           static_cast<std::uint8_t>(k), 0, 0};
        }
        program.size = randomx::SUPERSCALAR_MAX_SIZE;
        program.address_register = static_cast<int>(k);
    }
    const std::vector<std::uint64_t> reciprocals = {0x8000000080000000};

    JitCompiler jit;
    jit.flags = FLAG_V2;  // table AES: the longest tail
    jit.generate_superscalar_hash(programs->eight, reciprocals);
    const std::int32_t superscalar_end = jit.code_pos();
    EXPECT_LE(superscalar_end, templates.epilogue_offset);
    EXPECT_EQ(std::memcmp(jit.code_buffer() + templates.epilogue_offset, templates.program_epilogue.bytes,
                          templates.program_epilogue.size),
              0);
    const std::vector<std::uint8_t> superscalar(jit.code_buffer() + randomx::SUPERSCALAR_HASH_OFFSET,
                                                jit.code_buffer() + superscalar_end);

    jit.generate_program_light(uniform_program(make(InstructionType::FDIV_M, 3, 4, 0, 0x12345678)), test_config(),
                               64 * 524287);
    ASSERT_EQ(jit.offsets().size(), 384u);
    EXPECT_LT(jit.code_pos(), randomx::SUPERSCALAR_HASH_OFFSET);
    EXPECT_EQ(std::memcmp(jit.code_buffer() + randomx::SUPERSCALAR_HASH_OFFSET, superscalar.data(), superscalar.size()),
              0);
}

// The jz of a CBRANCH is the last 6 bytes of its code; returns where it lands.
std::int32_t branch_target(const JitCompiler& jit, std::size_t index) {
    const std::int32_t end = jit.offsets()[index + 1];
    EXPECT_EQ(jit.code_buffer()[end - 6], 0x0F);
    EXPECT_EQ(jit.code_buffer()[end - 5], 0x84);
    return rel32_target(jit, end - 4);
}

TEST(JitCompiler, BranchTargetsFollowTheLastWrite) {
    using T = InstructionType;
    const randomx::ProgramBuffer program = program_with({
        make(T::FADD_R, 0, 1, 0, 0),           // 0: writes no integer register
        make(T::CBRANCH, 3, 0, 0x00, 0),       // 1: r3 never written: back to instruction 0
        make(T::IADD_RS, 1, 2, 0, 0),          // 2: writes r1
        make(T::IMUL_RCP, 1, 0, 0, 8),         // 3: nothing (power of two), no write
        make(T::ISWAP_R, 1, 1, 0, 0),          // 4: nothing (same register), no write
        make(T::IMUL_RCP, 5, 0, 0, 0),         // 5: nothing
        make(T::CBRANCH, 9, 0, 0x70, 0),       // 6: r1 (9 mod 8) last written by 2: continue at 3
        make(T::CBRANCH, 6, 0, 0xF0, 0),       // 7: every register was written by 6: continue at 7
        make(T::ISWAP_R, 4, 6, 0, 0),          // 8: writes r4 and r6
        make(T::CBRANCH, 6, 0, 0, 0),          // 9: continue at 9, the branch itself
    });
    JitCompiler jit;
    jit.generate_program(program, test_config());
    const std::vector<std::int32_t>& offsets = jit.offsets();
    EXPECT_EQ(offsets[0], 440);
    EXPECT_EQ(branch_target(jit, 1), offsets[0]);
    // The empty instructions share the offset of the next one that emitted code.
    EXPECT_EQ(offsets[3], offsets[6]);
    EXPECT_EQ(offsets[4], offsets[6]);
    EXPECT_EQ(branch_target(jit, 6), offsets[3]);
    EXPECT_EQ(branch_target(jit, 7), offsets[7]);
    EXPECT_EQ(branch_target(jit, 9), offsets[9]);
}

// CFROUND: mov rax, S (3 bytes), a rol (4 bytes) unless the count is 0, in version 2 a
// test and a jnz (7 bytes) over the 17-byte MXCSR load.
TEST(JitCompiler, CfroundCodeByRotationAndVersion) {
    struct Case {
        std::uint32_t imm;
        bool v2;
        std::int32_t size;
    };
    constexpr Case CASES[] = {
        {13, false, 3 + 17},      {13 + 64, false, 3 + 17}, {0, false, 3 + 4 + 17},
        {13, true, 3 + 7 + 17}, {14, true, 3 + 4 + 7 + 17},
    };
    JitCompiler jit;
    for (const Case& c : CASES) {
        SCOPED_TRACE("imm32 " + std::to_string(c.imm) + (c.v2 ? ", version 2" : ", version 1"));
        jit.flags = c.v2 ? FLAG_V2 | FLAG_HARD_AES : FLAG_HARD_AES;
        jit.generate_program(uniform_program(make(InstructionType::CFROUND, 0, 3, 0, c.imm)), test_config());
        const std::int32_t begin = jit.offsets()[0];
        EXPECT_EQ(jit.offsets()[1] - begin, c.size);
        if (c.v2) {
            const std::uint8_t* jnz = jit.code_buffer() + jit.offsets()[1] - 19;
            EXPECT_EQ(jnz[0], 0x75);
            EXPECT_EQ(jnz[1], 17);
        }
    }
}

TEST(JitCompiler, ReciprocalFastMatchesReciprocal) {
    struct Case {
        std::uint32_t divisor;
        std::uint64_t expected;
    };
    constexpr Case CASES[] = {
        {3, 0xAAAAAAAAAAAAAAAA},
        {5, 0xCCCCCCCCCCCCCCCC},
        {0xFFFFFFFF, 0x8000000080000000},
    };
    for (const Case& c : CASES) {
        EXPECT_EQ(randomx::reciprocal_fast(c.divisor), c.expected) << c.divisor;
    }
    std::uint32_t divisor = 12345;
    for (int i = 0; i < 10000; ++i) {
        divisor = divisor * 1664525u + 1013904223u;
        if (!randomx::is_zero_or_power_of_two(divisor)) {
            ASSERT_EQ(randomx::reciprocal_fast(divisor), randomx::reciprocal(divisor)) << divisor;
        }
    }
}

// The current size of this process's address space, in bytes.
std::size_t address_space_size() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmSize:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// With no address space left for the buffer, construction throws "allocMemoryPages"
// and randomx_vm_new reports null. Exits 0 when both hold.
[[noreturn]] void construct_without_address_space() {
    randomx::init_jit_template_sizes();
    randomx_cache cache;
    cache.programs[0].size = 1;  // counts as initialised; never read
    const rlim_t limit = address_space_size() + 16 * 1024;
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
    bool threw = false;
    try {
        JitCompiler jit;
    } catch (const std::runtime_error& error) {
        threw = std::string(error.what()) == "allocMemoryPages";
    }
    const bool refused = randomx_vm_new(FLAG_JIT, &cache, nullptr) == nullptr;
    _exit(threw && refused ? 0 : 1);
}

// Runs in a child, so the limit stays there.
TEST(JitCompilerDeathTest, UnmappableBufferFailsConstruction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(construct_without_address_space(), ::testing::ExitedWithCode(0), "");
}

// Rebuilding a cache for another key rewrites its compiled code, which must then give
// the new key's items.
TEST(JitCompiler, RebuiltCacheCompilesTheNewPrograms) {
    randomx_cache* cache = randomx_cache_new(randomx_cpu_flags());
    ASSERT_NE(cache, nullptr);
    ASSERT_NE(cache->jit, nullptr);
    for (const std::string key : {"first key", "second key"}) {
        SCOPED_TRACE(key);
        randomx_cache_init(cache, key.data(), key.size());
        ASSERT_TRUE(cache->is_initialized());
        std::uint8_t compiled[64 * 16];
        cache->dataset_init(cache, compiled, 1000, 1016);
        for (int i = 0; i < 16; ++i) {
            std::uint8_t expected[64];
            randomx::init_dataset_item(cache, expected, 1000 + i);
            EXPECT_EQ(std::memcmp(compiled + 64 * i, expected, 64), 0) << "item " << 1000 + i;
        }
    }
    randomx_cache_free(cache);
}

}  // namespace
