// The engine's C-level interface: the plain-function entry points on the flag word and
// the cache, dataset and machine handles (randomx/engine.h). Failures are null results;
// no exception leaves them.
#pragma once

#include <cstddef>

#include "randomx/engine.h"

class randomx_vm;

randomx_flags randomx_cpu_flags();

// Null when the memory or the code buffer cannot be had.
randomx_cache* randomx_cache_new(randomx_flags flags);
// Builds the cache for the key; the same key again costs nothing. Should the build
// fail (memory exhaustion, a code buffer the system will not make executable), the
// cache is left uninitialised and machines refuse it.
void randomx_cache_init(randomx_cache* cache, const void* key, std::size_t key_size);
void randomx_cache_free(randomx_cache* cache);

void randomx_dataset_free(randomx_dataset* dataset);

// Null on any failure: no cache or dataset, an uninitialised cache, no memory, a code
// buffer the system will not make executable.
randomx_vm* randomx_vm_new(randomx_flags flags, randomx_cache* cache, randomx_dataset* dataset);
// Null is ignored.
void randomx_vm_free(randomx_vm* machine);
// Writes the 32-byte hash; the caller's MXCSR is restored before it returns.
void randomx_vm_hash(randomx_vm* machine, const void* input, std::size_t input_size, void* output);
// Blake2b-256 of the input followed by the 32-byte hash.
void randomx_commitment(const void* input, std::size_t input_size, const void* hash, void* output);

namespace randomx {

// The flag word for a processor with these features (randomx_cpu_flags probes this one).
class CpuFeatures;
randomx_flags cpu_flags_for(const CpuFeatures& features);

}  // namespace randomx
