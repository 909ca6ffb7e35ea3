/*
 * Carries out the compiled machines' runs. Each run turns the seed into a program buffer, derives
 * the registers and configuration from it, has the JitCompiler emit the program between
 * begin_generation and end_generation, and then calls the emitted routine. In secure instances
 * that bracket makes the code buffer writable and then executable; in other instances it does
 * nothing. The full machine folds dataset_offset into mem.memory. The light machine compiles its
 * cache's superscalar hash once in set_cache and passes dataset_offset to each light program
 * instead.
 */
#include "randomx/compiled_vm.h"

#include "randomx/common.h"

namespace randomx {

template <class Allocator, bool softAes, bool secureJit>
CompiledVm<Allocator, softAes, secureJit>::CompiledVm(randomx_flags flags) : VmBase<Allocator, softAes>(flags) {
    // Non-secure instances switch the buffer to writable and executable here once, which is why
    // the generation brackets skip them.
    if constexpr (!secureJit) {
        jit.enable_all();
    }
    // The compiler holds its own copy of the flags, so every change to this->flags has to be
    // copied here again.
    jit.flags = flags;
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledVm<Allocator, softAes, secureJit>::begin_generation() {
    if constexpr (secureJit) {
        jit.enable_writing();
    }
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledVm<Allocator, softAes, secureJit>::end_generation() {
    if constexpr (secureJit) {
        jit.enable_execution();
    }
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledVm<Allocator, softAes, secureJit>::set_dataset(randomx_dataset* dataset) {
    this->cache_or_dataset = dataset;
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledVm<Allocator, softAes, secureJit>::run_program(void* seed) {
    // The steps must run in this order: init_registers fills config from the new buffer, and
    // generate_program reads both program and config.
    this->generate_program_buffer(seed);
    this->init_registers();
    begin_generation();
    jit.generate_program(this->program, this->config);
    end_generation();
    // The dataset base and dataset_offset are joined into one pointer, where the interpreter adds
    // the offset to each address instead; set_dataset must have been called before this.
    this->mem.memory = this->dataset()->memory + this->dataset_offset;
    execute();
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledVm<Allocator, softAes, secureJit>::enable_v2() {
    randomx_vm::enable_v2();
    // Copied after the base has updated this->flags, so the next generated program uses the
    // version 2 templates.
    jit.flags = this->flags;
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledVm<Allocator, softAes, secureJit>::disable_v2() {
    randomx_vm::disable_v2();
    jit.flags = this->flags;
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledVm<Allocator, softAes, secureJit>::execute() {
    // The routine receives the register file, the 16-byte mx/ma/memory record, the scratchpad and
    // the iteration count.
    jit.program_routine()(&this->registers, &this->mem, this->scratchpad, PROGRAM_ITERATIONS);
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledLightVm<Allocator, softAes, secureJit>::set_cache(randomx_cache* cache) {
    this->cache_or_dataset = cache;
    // mem.memory is the cache here, and the superscalar hash is emitted once per set_cache, inside
    // its own writable/executable bracket.
    this->mem.memory = cache->memory;
    this->begin_generation();
    this->jit.generate_superscalar_hash(cache->programs, cache->reciprocals);
    this->end_generation();
}

template <class Allocator, bool softAes, bool secureJit>
void CompiledLightVm<Allocator, softAes, secureJit>::run_program(void* seed) {
    this->generate_program_buffer(seed);
    this->init_registers();
    this->begin_generation();
    // The offset goes to the generator because mem.memory points at the cache, not at a dataset.
    this->jit.generate_program_light(this->program, this->config, this->dataset_offset);
    this->end_generation();
    this->execute();
}

// One instantiation for each allocator, AES mode and JIT mode.
template class CompiledVm<AlignedAllocator<64>, false, false>;
template class CompiledVm<AlignedAllocator<64>, true, false>;
template class CompiledVm<LargePageAllocator, false, false>;
template class CompiledVm<LargePageAllocator, true, false>;
template class CompiledVm<AlignedAllocator<64>, false, true>;
template class CompiledVm<AlignedAllocator<64>, true, true>;
template class CompiledVm<LargePageAllocator, false, true>;
template class CompiledVm<LargePageAllocator, true, true>;
template class CompiledLightVm<AlignedAllocator<64>, false, false>;
template class CompiledLightVm<AlignedAllocator<64>, true, false>;
template class CompiledLightVm<LargePageAllocator, false, false>;
template class CompiledLightVm<LargePageAllocator, true, false>;
template class CompiledLightVm<AlignedAllocator<64>, false, true>;
template class CompiledLightVm<AlignedAllocator<64>, true, true>;
template class CompiledLightVm<LargePageAllocator, false, true>;
template class CompiledLightVm<LargePageAllocator, true, true>;

}  // namespace randomx
