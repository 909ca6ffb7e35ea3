/*
 * Maps an instruction kind to its printable name.
 */
#include "randomx/instruction.h"

namespace randomx {

std::string_view instruction_name(InstructionType type) {
    // The names follow the enum order, so an enumerator's value indexes its name.
    static constexpr std::array<std::string_view, INSTRUCTION_TYPE_COUNT> names{
        "IADD_RS", "IADD_M",  "ISUB_R",  "ISUB_M",   "IMUL_R",   "IMUL_M",  "IMULH_R", "IMULH_M",
        "ISMULH_R", "ISMULH_M", "IMUL_RCP", "INEG_R", "IXOR_R",   "IXOR_M",  "IROR_R",  "IROL_R",
        "ISWAP_R", "FSWAP_R", "FADD_R",  "FADD_M",   "FSUB_R",   "FSUB_M",  "FSCAL_R", "FMUL_R",
        "FDIV_M",  "FSQRT_R", "CBRANCH", "CFROUND",  "ISTORE",   "NOP",
    };
    const auto index = static_cast<std::size_t>(type);
    // Any value past the 30 entries yields "?" instead of reading outside the array.
    return index < names.size() ? names[index] : std::string_view{"?"};
}

}  // namespace randomx
