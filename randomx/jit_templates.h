// The hand-written code templates of the x86-64 code generator, the layout of its code
// buffer and the stack frame of the program routine. The templates are assembled once
// at start-up and copied byte for byte into every code buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace randomx {

// One code buffer per JitCompiler: the program routine from offset 0, the superscalar
// hash routine from SUPERSCALAR_HASH_OFFSET, the epilogue at its very end.
inline constexpr std::size_t JIT_CODE_SIZE = 81920;
inline constexpr std::int32_t SUPERSCALAR_HASH_OFFSET = 16384;

// The program routine's stack frame, as offsets from rsp inside the routine. The frame
// keeps rsp 16-byte aligned, so the aligned vector stores below are legal.
//
// A light program keeps the dataset items it computes in ITEM slots: version 1 has two
// items in flight, version 2 three. Each slot holds an item's eight registers and the
// address of the cache line its next superscalar step reads. The ITEM_ROLES qwords point
// at the slots by role: the first at the item this iteration reads, the next (version 2)
// at the item the next iteration reads, the last at the free slot in which this
// iteration starts a new item; the roles move on by one slot every iteration.
namespace jit_frame {
inline constexpr std::int32_t MXCSR = 0;            // the 4 bytes CFROUND loads MXCSR from
inline constexpr std::int32_t LINE0 = 8;            // address of the iteration's spAddr0 line
inline constexpr std::int32_t LINE1 = 16;           // address of the iteration's spAddr1 line
inline constexpr std::int32_t SPILL = 24;           // 9 qwords: r8..r15 and rbx around the items
inline constexpr std::int32_t FLOATS = 96;          // 128 bytes: f0..f3, e0..e3 for table AES
inline constexpr std::int32_t SAVED = 224;          // the caller's rbx, rbp, r12..r15
inline constexpr std::int32_t REGISTER_FILE = 272;  // the register file pointer
inline constexpr std::int32_t ITEMS = 280;          // 3 item slots of ITEM_SIZE bytes
inline constexpr std::int32_t ITEM_SIZE = 72;       // r0..r7, then the next cache line's address
inline constexpr std::int32_t ITEM_LINE = 64;       // where in a slot that address sits
inline constexpr std::int32_t ITEM_ROLES = 496;     // 3 qwords: slot addresses by role
inline constexpr std::int32_t SIZE = 520;
}  // namespace jit_frame

struct CodeTemplate {
    const std::uint8_t* bytes = nullptr;
    std::int32_t size = 0;
};

struct JitTemplates {
    CodeTemplate program_prologue;
    // The same without the first dataset prefetches, for light programs, which have no
    // dataset; same size and constant slots.
    CodeTemplate program_prologue_light;
    CodeTemplate loop_load;
    CodeTemplate read_dataset_v1;
    CodeTemplate read_dataset_v2;
    CodeTemplate scratchpad_prefetch;
    CodeTemplate loop_store_v1;
    CodeTemplate loop_store_v2_hard_aes;
    CodeTemplate loop_store_v2_soft_aes;
    // The encryption round routine, the decryption round routine, then two 8-byte slots
    // for the addresses of the encryption and decryption tables.
    CodeTemplate soft_aes_routines;
    CodeTemplate dataset_init;
    CodeTemplate program_epilogue;

    // Offsets inside program_prologue of its three 16-byte constants.
    std::int32_t mantissa_mask_slot = 0;
    std::int32_t e_mask_slot = 0;
    std::int32_t scale_mask_slot = 0;
    // Offset inside soft_aes_routines of the two table-address slots.
    std::int32_t soft_aes_table_slots = 0;
    // Bytes between the end of loop_store_v2_soft_aes and soft_aes_routines: exactly the
    // loop end, so the store's relative calls reach the routines.
    std::int32_t loop_end_size = 0;
    // Where program_epilogue sits: JIT_CODE_SIZE minus its size.
    std::int32_t epilogue_offset = 0;
};

// Assembles the templates (once; later calls do nothing).
void init_jit_template_sizes();
// The assembled templates; assembles them first if needed.
const JitTemplates& jit_templates();

}  // namespace randomx
