// Dataset items computed from a cache by the superscalar hash.
#pragma once

#include <cstdint>

#include "randomx/engine.h"

namespace randomx {

// The 64-byte item number `item` (little-endian r0..r7).
void init_dataset_item(const randomx_cache* cache, std::uint8_t* output, std::uint64_t item);
// Items start_item..end_item-1 to consecutive 64-byte places of output.
void init_dataset(randomx_cache* cache, std::uint8_t* output, std::uint32_t start_item,
                  std::uint32_t end_item);

}  // namespace randomx
