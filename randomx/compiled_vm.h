// The compiled machines: every program runs as x86-64 code from the machine's own
// JitCompiler. CompiledVm reads a full dataset; CompiledLightVm computes each item with
// the superscalar steps compiled from its cache into the same code buffer, two items in
// flight at once in version 1 and three in version 2.
//
// Secure machines never hold their code buffer writable and executable at once: it is
// made writable before every generation and executable right after. Other machines
// make it writable and executable once, in the constructor.
#pragma once

#include "randomx/allocator.h"
#include "randomx/jit_compiler.h"
#include "randomx/vm_base.h"

namespace randomx {

template <class Allocator, bool softAes, bool secureJit>
class CompiledVm : public VmBase<Allocator, softAes> {
public:
    explicit CompiledVm(randomx_flags flags);

    void set_dataset(randomx_dataset* dataset) override;
    void run_program(void* seed) override;
    // Also switch the code generator's templates from the next program on.
    void enable_v2() override;
    void disable_v2() override;

    // Runs the generated program routine for 2048 iterations; r, f and e end in the
    // register file.
    void execute();

    const JitCompiler& compiler() const { return jit; }

protected:
    void begin_generation();
    void end_generation();

    JitCompiler jit;
};

template <class Allocator, bool softAes, bool secureJit>
class CompiledLightVm : public CompiledVm<Allocator, softAes, secureJit> {
public:
    explicit CompiledLightVm(randomx_flags flags) : CompiledVm<Allocator, softAes, secureJit>(flags) {}

    void set_dataset(randomx_dataset*) override {}
    // Compiles the cache's superscalar hash and steps into this machine's buffer.
    void set_cache(randomx_cache* cache) override;
    void run_program(void* seed) override;
};

extern template class CompiledVm<AlignedAllocator<64>, false, false>;
extern template class CompiledVm<AlignedAllocator<64>, true, false>;
extern template class CompiledVm<LargePageAllocator, false, false>;
extern template class CompiledVm<LargePageAllocator, true, false>;
extern template class CompiledVm<AlignedAllocator<64>, false, true>;
extern template class CompiledVm<AlignedAllocator<64>, true, true>;
extern template class CompiledVm<LargePageAllocator, false, true>;
extern template class CompiledVm<LargePageAllocator, true, true>;
extern template class CompiledLightVm<AlignedAllocator<64>, false, false>;
extern template class CompiledLightVm<AlignedAllocator<64>, true, false>;
extern template class CompiledLightVm<LargePageAllocator, false, false>;
extern template class CompiledLightVm<LargePageAllocator, true, false>;
extern template class CompiledLightVm<AlignedAllocator<64>, false, true>;
extern template class CompiledLightVm<AlignedAllocator<64>, true, true>;
extern template class CompiledLightVm<LargePageAllocator, false, true>;
extern template class CompiledLightVm<LargePageAllocator, true, true>;

}  // namespace randomx
