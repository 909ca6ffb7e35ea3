// Building a cache's content from a key: the Argon2d fill of its memory, the eight
// superscalar programs and their reciprocal table, and (with the code generator) the
// compiled superscalar hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "randomx/allocator.h"
#include "randomx/engine.h"

namespace randomx {

void init_cache(randomx_cache* cache, const void* key, std::size_t key_size);
// init_cache, then the cache's own compiled superscalar hash and dataset-init code.
void init_cache_compile(randomx_cache* cache, const void* key, std::size_t key_size);

// Frees the memory through Allocator and deletes the code generator.
template <class Allocator>
void release_cache_memory(randomx_cache* cache);

// Chooses the Argon2 salt of the cache's next initialisation and forgets the key, so
// that the next randomx_cache_init rebuilds. Tests use the published salt this way.
void set_argon_salt(randomx_cache* cache, std::span<const std::uint8_t> salt);

}  // namespace randomx
