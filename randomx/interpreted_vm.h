// The interpreted machines: each program is compiled to bytecode and stepped through.
// They are the reference the generated code is checked against.
#pragma once

#include <cstdint>

#include "randomx/allocator.h"
#include "randomx/bytecode_machine.h"
#include "randomx/vm_base.h"

namespace randomx {

// Reads a full dataset.
template <class Allocator, bool softAes>
class InterpretedVm : public VmBase<Allocator, softAes>, public BytecodeMachine {
public:
    explicit InterpretedVm(randomx_flags flags) : VmBase<Allocator, softAes>(flags) {}

    void set_dataset(randomx_dataset* dataset) override;
    void run_program(void* seed) override;
    // XORs the 64-byte dataset item at byte offset `address` into r.
    virtual void dataset_read(std::uint64_t address, std::uint64_t (&r)[8]);
    virtual void dataset_prefetch(std::uint64_t address);

    // Compiles the program in the buffer and runs its 2048 iterations; r, f and e end
    // in the register file.
    void execute();
};

// Computes every dataset item it needs from the cache.
template <class Allocator, bool softAes>
class InterpretedLightVm : public InterpretedVm<Allocator, softAes> {
public:
    explicit InterpretedLightVm(randomx_flags flags) : InterpretedVm<Allocator, softAes>(flags) {}

    void set_dataset(randomx_dataset*) override {}
    void set_cache(randomx_cache* cache) override;
    void dataset_read(std::uint64_t address, std::uint64_t (&r)[8]) override;
    void dataset_prefetch(std::uint64_t) override {}
};

extern template class InterpretedVm<AlignedAllocator<64>, false>;
extern template class InterpretedVm<AlignedAllocator<64>, true>;
extern template class InterpretedVm<LargePageAllocator, false>;
extern template class InterpretedVm<LargePageAllocator, true>;
extern template class InterpretedLightVm<AlignedAllocator<64>, false>;
extern template class InterpretedLightVm<AlignedAllocator<64>, true>;
extern template class InterpretedLightVm<LargePageAllocator, false>;
extern template class InterpretedLightVm<LargePageAllocator, true>;

}  // namespace randomx
