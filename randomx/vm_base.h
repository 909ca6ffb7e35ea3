// The machine base class and the operations every machine class shares.
//
// Class tree: randomx_vm -> randomx::VmBase<Allocator, softAes> ->
//   randomx::InterpretedVm -> randomx::InterpretedLightVm, and
//   randomx::CompiledVm -> randomx::CompiledLightVm.
// The virtual operations are declared in slot order (the destructor takes slots 0 and 1).
// Every machine object lives in 64-byte aligned heap memory (operator new below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "randomx/allocator.h"
#include "randomx/common.h"
#include "randomx/engine.h"

class randomx_vm {
public:
    explicit randomx_vm(randomx_flags flags) : flags(flags) {}
    randomx_vm(const randomx_vm&) = delete;
    randomx_vm& operator=(const randomx_vm&) = delete;

    // Slots 0 and 1: the deleting destructor frees through AlignedAllocator<64>.
    virtual ~randomx_vm() = default;
    // Slot 2.
    virtual void allocate_scratchpad() = 0;
    // Slot 3: AesHash1R of the scratchpad into a0..a3, then Blake2b of the register file.
    virtual void final_result(void* output, std::size_t output_size) = 0;
    // Slot 4: the same, refilling the scratchpad from fill_state in the same pass.
    virtual void hash_and_fill_scratchpad(void* output, std::size_t output_size, void* fill_state) = 0;
    // Slot 5.
    virtual void set_dataset(randomx_dataset* dataset) = 0;
    // Slot 6.
    virtual void set_cache(randomx_cache* cache) = 0;
    // Slot 7: AesGenerator1R over the scratchpad; the seed is advanced in place.
    virtual void init_scratchpad(void* seed) = 0;
    // Slot 8: one program from a 64-byte seed.
    virtual void run_program(void* seed) = 0;
    // Slots 9 and 10.
    virtual void enable_v2() { flags = flags | FLAG_V2; }
    virtual void disable_v2() { flags = flags & ~FLAG_V2; }

    // The entropy words decide the initial a registers, mx, ma, the configuration and
    // the dataset offset.
    void init_registers();
    // MXCSR = 0x9FC0.
    static void reset_rounding_mode();

    bool is_v2() const { return (flags & FLAG_V2) != 0; }
    // Instructions per program for this machine's version.
    std::uint32_t program_size() const { return is_v2() ? randomx::PROGRAM_SIZE_V2 : randomx::PROGRAM_SIZE_V1; }

    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, std::align_val_t);
    static void operator delete(void* ptr);
    static void operator delete(void* ptr, std::align_val_t);

    // Fields in this order; the compiled machines read them by offset.
    alignas(64) randomx::ProgramBuffer program{};
    alignas(64) randomx::RegisterFile registers{};
    alignas(16) randomx::ProgramConfiguration config{};
    randomx::MemoryRegisters mem{};
    std::uint8_t* scratchpad = nullptr;
    // The randomx_cache (light classes) or randomx_dataset (full classes); not owned.
    void* cache_or_dataset = nullptr;
    std::uint64_t dataset_offset = 0;
    randomx_flags flags;
    std::vector<std::uint8_t> cache_key;

    randomx_cache* cache() const { return static_cast<randomx_cache*>(cache_or_dataset); }
    randomx_dataset* dataset() const { return static_cast<randomx_dataset*>(cache_or_dataset); }
};

namespace randomx {

// The operations shared by every machine class. Allocator is AlignedAllocator<64> or
// LargePageAllocator (where the scratchpad comes from); softAes picks table AES.
template <class Allocator, bool softAes>
class VmBase : public randomx_vm {
public:
    explicit VmBase(randomx_flags flags) : randomx_vm(flags) {}
    ~VmBase() override;

    // "Cache/Dataset not set" (std::invalid_argument) when nothing is attached; hard-AES
    // classes run one AES round first so that a processor without AES fails here.
    void allocate_scratchpad() override;
    void final_result(void* output, std::size_t output_size) override;
    void hash_and_fill_scratchpad(void* output, std::size_t output_size, void* fill_state) override;
    void set_dataset(randomx_dataset*) override {}
    void set_cache(randomx_cache*) override {}
    void init_scratchpad(void* seed) override;

    // AesGenerator4R of the whole 3200-byte program buffer from the seed (unchanged).
    void generate_program_buffer(const void* seed);
};

extern template class VmBase<AlignedAllocator<64>, false>;
extern template class VmBase<AlignedAllocator<64>, true>;
extern template class VmBase<LargePageAllocator, false>;
extern template class VmBase<LargePageAllocator, true>;

}  // namespace randomx
