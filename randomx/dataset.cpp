/*
 * Computes dataset items from a cache. Each item seeds eight registers from its number, then runs
 * the eight superscalar programs in turn, XORing in a cache line chosen by an address register
 * after each program.
 */
#include "randomx/dataset.h"

#include <xmmintrin.h>

#include <cstring>

#include "randomx/common.h"
#include "randomx/superscalar.h"

namespace randomx {

void init_dataset_item(const randomx_cache* cache, std::uint8_t* output, std::uint64_t item) {
    int_reg_t r[8];
    // Adding one keeps item 0 from starting with r0 = 0; the product wraps modulo 2^64.
    r[0] = (item + 1) * SUPERSCALAR_MUL0;
    r[1] = r[0] ^ SUPERSCALAR_ADD1;
    r[2] = r[0] ^ SUPERSCALAR_ADD2;
    r[3] = r[0] ^ SUPERSCALAR_ADD3;
    r[4] = r[0] ^ SUPERSCALAR_ADD4;
    r[5] = r[0] ^ SUPERSCALAR_ADD5;
    r[6] = r[0] ^ SUPERSCALAR_ADD6;
    r[7] = r[0] ^ SUPERSCALAR_ADD7;
    std::uint64_t register_value = item;
    for (std::uint32_t i = 0; i < CACHE_ACCESSES; ++i) {
        const std::uint8_t* mix_block =
            cache->memory + (register_value % CACHE_LINE_COUNT) * CACHE_LINE_SIZE;
        // The line is requested before the program runs, so it can arrive during execution.
        _mm_prefetch(reinterpret_cast<const char*>(mix_block), _MM_HINT_NTA);
        const SuperscalarProgram& program = cache->programs[i];
        execute_superscalar(r, program, cache->reciprocals.data());
        for (int k = 0; k < 8; ++k) {
            std::uint64_t word;
            std::memcpy(&word, mix_block + 8 * k, sizeof(word));
            r[k] ^= word;
        }
        // Each program names the register that picks the next line.
        register_value = r[program.address_register];
    }
    // output must have room for 64 bytes.
    std::memcpy(output, r, sizeof(r));
}

void init_dataset(randomx_cache* cache, std::uint8_t* output, std::uint32_t start_item,
                  std::uint32_t end_item) {
    // Nothing is written when start_item >= end_item.
    for (std::uint32_t item = start_item; item < end_item; ++item, output += CACHE_LINE_SIZE) {
        init_dataset_item(cache, output, item);
    }
}

}  // namespace randomx
