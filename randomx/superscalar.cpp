/*
 * Generates superscalar programs from a Blake2Generator's stream by simulating an x86 core's
 * decoder and its execution ports, and interprets the resulting programs. Each decode cycle picks
 * a decoder buffer. Its byte-sized slots choose instruction kinds, and each macro-op of a kind
 * takes one slot and is placed on ports P0/P1/P5 in a per-cycle port map. Registers are picked by
 * readiness and group rules, and an instruction that finds no register is thrown away and
 * replaced. Generation stops when the ports saturate, the decode cycles reach SUPERSCALAR_LATENCY
 * or the program is full. Last, the address register is set to the one with the longest dependency
 * chain.
 */
#include "randomx/superscalar.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "randomx/blake2_generator.h"

namespace randomx {

namespace {

// The modelled execution ports, as bits of a port set.
enum Port : std::uint8_t { NO_PORT = 0, P0 = 1, P1 = 2, P5 = 4, P01 = P0 | P1, P05 = P0 | P5, P015 = P0 | P1 | P5 };

// One modelled x86 macro-op: encoded size in bytes, result latency in cycles, and the port sets of
// at most two uops.
struct MacroOp {
    const char* name;
    int size;
    // Added to the cycle the op executes in, giving the dependency cycle that a following
    // dependent op waits for and the cycle the destination becomes ready.
    int latency;
    std::uint8_t uop1;  // NO_PORT: eliminated, takes no port
    // When not NO_PORT, both uops must find a free port in the same cycle, as with MUL_R and
    // IMUL_R1 needing P1 and P5 together.
    std::uint8_t uop2;
    bool dependent;     // waits for the previous macro-op's result

    bool eliminated() const { return uop1 == NO_PORT; }
};

constexpr MacroOp SUB_RR{"sub r,r", 3, 1, P015, NO_PORT, false};
constexpr MacroOp XOR_RR{"xor r,r", 3, 1, P015, NO_PORT, false};
// Latency 0 and no port: the register move costs nothing in the port model.
constexpr MacroOp MOV_RR{"mov r,r", 3, 0, NO_PORT, NO_PORT, false};
constexpr MacroOp MUL_R{"mul r", 3, 4, P1, P5, false};
constexpr MacroOp IMUL_R1{"imul r", 3, 4, P1, P5, false};
constexpr MacroOp LEA_SIB{"lea r,r+r*s", 4, 1, P01, NO_PORT, false};
constexpr MacroOp IMUL_RR{"imul r,r", 4, 3, P1, NO_PORT, false};
// The only dependent op: it cannot execute before the preceding mov rax,i64 of IMUL_RCP has its
// result.
constexpr MacroOp IMUL_RR_DEPENDENT{"imul r,r", 4, 3, P1, NO_PORT, true};
constexpr MacroOp ROR_RI{"ror r,i", 4, 1, P05, NO_PORT, false};
constexpr MacroOp ADD_RI{"add r,i", 7, 1, P015, NO_PORT, false};
constexpr MacroOp XOR_RI{"xor r,i", 7, 1, P015, NO_PORT, false};
constexpr MacroOp MOV_RI64{"mov rax,i64", 10, 1, P015, NO_PORT, false};

constexpr int NONE = -1;

// ops lists the kind's macro-ops in issue order. result_op is the op index whose completion sets
// the destination's ready cycle. dst_op and src_op are the op indices at which those registers are
// chosen. group merges kinds for the rule against writing the same group and parameter twice into
// one register.
struct InstructionKind {
    SuperscalarType type;
    const char* name;
    std::array<const MacroOp*, 3> ops;
    int op_count;
    int result_op;
    int dst_op;
    int src_op;  // NONE: no source register
    SuperscalarType group;
};

// Indexed directly by a SuperscalarType's value, so the entries must stay in enum order. ISUB_R
// shares IADD_RS's group, and the C8/C9 forms share the C7 groups. For IMULH_R both registers are
// chosen at the mul (op 1), and for IMUL_RCP the destination is chosen at the dependent imul.
constexpr InstructionKind KINDS[SUPERSCALAR_TYPE_COUNT] = {
    {SuperscalarType::ISUB_R, "ISUB_R", {&SUB_RR}, 1, 0, 0, 0, SuperscalarType::IADD_RS},
    {SuperscalarType::IXOR_R, "IXOR_R", {&XOR_RR}, 1, 0, 0, 0, SuperscalarType::IXOR_R},
    {SuperscalarType::IADD_RS, "IADD_RS", {&LEA_SIB}, 1, 0, 0, 0, SuperscalarType::IADD_RS},
    {SuperscalarType::IMUL_R, "IMUL_R", {&IMUL_RR}, 1, 0, 0, 0, SuperscalarType::IMUL_R},
    {SuperscalarType::IROR_C, "IROR_C", {&ROR_RI}, 1, 0, 0, NONE, SuperscalarType::IROR_C},
    {SuperscalarType::IADD_C7, "IADD_C7", {&ADD_RI}, 1, 0, 0, NONE, SuperscalarType::IADD_C7},
    {SuperscalarType::IXOR_C7, "IXOR_C7", {&XOR_RI}, 1, 0, 0, NONE, SuperscalarType::IXOR_C7},
    {SuperscalarType::IADD_C8, "IADD_C8", {&ADD_RI}, 1, 0, 0, NONE, SuperscalarType::IADD_C7},
    {SuperscalarType::IXOR_C8, "IXOR_C8", {&XOR_RI}, 1, 0, 0, NONE, SuperscalarType::IXOR_C7},
    {SuperscalarType::IADD_C9, "IADD_C9", {&ADD_RI}, 1, 0, 0, NONE, SuperscalarType::IADD_C7},
    {SuperscalarType::IXOR_C9, "IXOR_C9", {&XOR_RI}, 1, 0, 0, NONE, SuperscalarType::IXOR_C7},
    {SuperscalarType::IMULH_R, "IMULH_R", {&MOV_RR, &MUL_R, &MOV_RR}, 3, 1, 0, 1, SuperscalarType::IMULH_R},
    {SuperscalarType::ISMULH_R, "ISMULH_R", {&MOV_RR, &IMUL_R1, &MOV_RR}, 3, 1, 0, 1, SuperscalarType::ISMULH_R},
    {SuperscalarType::IMUL_RCP, "IMUL_RCP", {&MOV_RI64, &IMUL_RR_DEPENDENT}, 2, 1, 1, NONE, SuperscalarType::IMUL_RCP},
};

// Stands for "no instruction": no macro-ops, so the next slot starts a new one.
constexpr InstructionKind NOP_KIND{SuperscalarType::NOP, "NOP", {}, 0, NONE, NONE, NONE, SuperscalarType::NOP};

// Callers never pass NOP: its value -1 would index before the table.
const InstructionKind& kind_of(SuperscalarType type) {
    return KINDS[static_cast<int>(type)];
}

// One decode-cycle pattern: the byte sizes of its slots, whose size decides which kinds a slot may
// start, and its position in BUFFERS, which traces record.
struct DecoderBuffer {
    const char* name;
    int index;
    std::array<int, 4> slots;
    int slot_count;
};

// Every pattern fills exactly 16 bytes, e.g. 7+3+3+3 and 3+3+10.
constexpr DecoderBuffer BUFFERS[6] = {
    {"4,8,4", 0, {4, 8, 4}, 3},
    {"7,3,3,3", 1, {7, 3, 3, 3}, 4},
    {"3,7,3,3", 2, {3, 7, 3, 3}, 4},
    {"4,9,3", 3, {4, 9, 3}, 3},
    {"4,4,4,4", 4, {4, 4, 4, 4}, 4},
    {"3,3,10", 5, {3, 3, 10}, 3},
};
// Named for next_buffer. 4,4,4,4 and 3,3,10 are never drawn at random, because RANDOM_BUFFERS
// holds only the first four.
constexpr const DecoderBuffer& BUFFER_484 = BUFFERS[0];
constexpr const DecoderBuffer& BUFFER_493 = BUFFERS[3];
constexpr const DecoderBuffer& BUFFER_4444 = BUFFERS[4];
constexpr const DecoderBuffer& BUFFER_3310 = BUFFERS[5];
// The buffers a random byte chooses among.
constexpr const DecoderBuffer* RANDOM_BUFFERS[4] = {&BUFFERS[0], &BUFFERS[1], &BUFFERS[2], &BUFFERS[3]};

constexpr SuperscalarType SLOT_3[2] = {SuperscalarType::ISUB_R, SuperscalarType::IXOR_R};
// Only a buffer's last 3-byte slot may start a high multiplication, whose three macro-ops then run
// on into the 3,3,10 buffer that next_buffer forces.
constexpr SuperscalarType SLOT_3_LAST[4] = {SuperscalarType::ISUB_R, SuperscalarType::IXOR_R,
                                            SuperscalarType::IMULH_R, SuperscalarType::ISMULH_R};
constexpr SuperscalarType SLOT_4[2] = {SuperscalarType::IROR_C, SuperscalarType::IADD_RS};
constexpr SuperscalarType SLOT_7[2] = {SuperscalarType::IXOR_C7, SuperscalarType::IADD_C7};
constexpr SuperscalarType SLOT_8[2] = {SuperscalarType::IXOR_C8, SuperscalarType::IADD_C8};
constexpr SuperscalarType SLOT_9[2] = {SuperscalarType::IXOR_C9, SuperscalarType::IADD_C9};

// r5 cannot be the destination of IADD_RS: its x86 form would need a displacement.
constexpr int REGISTER_NEEDS_DISPLACEMENT = 5;
// Tries per register choice before an instruction is given up.
constexpr int LOOK_FORWARD_CYCLES = 4;
// Consecutive throw-aways allowed before the slot is filled with a NOP and the decode cycle ends.
// Any committed macro-op resets the count.
constexpr int MAX_THROWAWAY_COUNT = 256;
// The map reaches 4 cycles past the latency budget, so an op can still be placed after it. Doing
// so marks the ports saturated.
constexpr int CYCLE_MAP_SIZE = SUPERSCALAR_LATENCY + 4;

// ready_cycle is the cycle from which the register's value is available. last_group and its
// parameter describe the last instruction that wrote it and feed select_destination's repeat rule.
struct RegisterInfo {
    int ready_cycle = 0;
    int last_group = NONE;
    std::int64_t last_group_parameter = -1;
};

using PortMap = std::array<std::array<bool, 3>, CYCLE_MAP_SIZE>;  // P0, P1, P5 busy per cycle

// Scans forward from cycle and, within each cycle, tries P5, then P0, then P1, returning the first
// free port in the set. Example: set P015 at a cycle where only P5 is busy gives that cycle on P0.
// With commit false it only probes, and it returns -1 past the map.
template <bool commit>
int schedule_uop(std::uint8_t ports, PortMap& busy, int cycle) {
    for (; cycle < CYCLE_MAP_SIZE; ++cycle) {
        if ((ports & P5) != 0 && !busy[cycle][2]) {
            if (commit) busy[cycle][2] = true;
            return cycle;
        }
        if ((ports & P0) != 0 && !busy[cycle][0]) {
            if (commit) busy[cycle][0] = true;
            return cycle;
        }
        if ((ports & P1) != 0 && !busy[cycle][1]) {
            if (commit) busy[cycle][1] = true;
            return cycle;
        }
    }
    return -1;
}

// The cycle at which the macro-op executes, -1 when no port is free before the map ends.
template <bool commit>
int schedule_macro_op(const MacroOp& op, PortMap& busy, int cycle, int dependency_cycle) {
    // A dependent op may move later than the decode position but never earlier.
    if (op.dependent) {
        cycle = std::max(cycle, dependency_cycle);
    }
    if (op.eliminated()) {
        return cycle;
    }
    if (op.uop2 == NO_PORT) {
        return schedule_uop<commit>(op.uop1, busy, cycle);
    }
    // Each probe returns the first free cycle at or after cycle, so the loop advances until both
    // uops' first free cycles coincide.
    for (; cycle < CYCLE_MAP_SIZE; ++cycle) {
        int cycle1 = schedule_uop<false>(op.uop1, busy, cycle);
        int cycle2 = schedule_uop<false>(op.uop2, busy, cycle);
        if (cycle1 >= 0 && cycle1 == cycle2) {
            if (commit) {
                schedule_uop<true>(op.uop1, busy, cycle1);
                schedule_uop<true>(op.uop2, busy, cycle2);
            }
            return cycle1;
        }
    }
    return -1;
}

// The instruction being issued, with its operands chosen so far.
class CurrentInstruction {
public:
    const InstructionKind& kind() const { return *kind_; }
    SuperscalarType type() const { return kind_->type; }
    int destination() const { return dst_; }

    void make_nop() { kind_ = &NOP_KIND; }

    // Resets the operands and draws the kind's immediates. The number and order of generator draws
    // fix the rest of the stream, so they must not change.
    void start(SuperscalarType type, Blake2Generator& generator) {
        kind_ = &kind_of(type);
        src_ = NONE;
        dst_ = NONE;
        mod_ = 0;
        imm32_ = 0;
        group_ = kind_->group;
        group_parameter_ = -1;
        can_reuse_ = false;
        group_parameter_is_source_ = false;
        switch (type) {
            case SuperscalarType::ISUB_R:
            case SuperscalarType::IXOR_R:
            case SuperscalarType::IMUL_R:
                group_parameter_is_source_ = true;
                break;
            case SuperscalarType::IADD_RS:
                // The whole byte is kept; execute_superscalar uses only bits 2-3 as the shift.
                mod_ = generator.next_byte();
                group_parameter_is_source_ = true;
                break;
            case SuperscalarType::IROR_C:
                // Redrawn until nonzero, so the rotation is 1..63.
                do {
                    imm32_ = generator.next_byte() & 63;
                } while (imm32_ == 0);
                break;
            case SuperscalarType::IADD_C7:
            case SuperscalarType::IADD_C8:
            case SuperscalarType::IADD_C9:
            case SuperscalarType::IXOR_C7:
            case SuperscalarType::IXOR_C8:
            case SuperscalarType::IXOR_C9:
                imm32_ = generator.next_u32();
                break;
            case SuperscalarType::IMULH_R:
            case SuperscalarType::ISMULH_R:
                // A random u32 as group parameter makes two high multiplications almost never
                // share one. can_reuse lets the destination equal the source.
                can_reuse_ = true;
                group_parameter_ = generator.next_u32();
                break;
            case SuperscalarType::IMUL_RCP:
                // x & (x-1) is 0 for 0 and for powers of two, so the divisor meets reciprocal's
                // precondition.
                do {
                    imm32_ = generator.next_u32();
                } while ((imm32_ & (imm32_ - 1)) == 0);
                break;
            case SuperscalarType::NOP:
                break;
        }
    }

    // Starts the instruction that a slot of this size in this buffer takes.
    void start_for_slot(int slot_size, int buffer_index, bool last_slot, Blake2Generator& generator) {
        switch (slot_size) {
            case 3:
                // Two bits choose among four kinds in a last slot, one bit among two otherwise.
                start(last_slot ? SLOT_3_LAST[generator.next_byte() & 3] : SLOT_3[generator.next_byte() & 1],
                      generator);
                break;
            case 4:
                // The 4,4,4,4 buffer, picked to keep the multiplier busy, gives IMUL_R to its
                // first three slots.
                if (buffer_index == BUFFER_4444.index && !last_slot) {
                    start(SuperscalarType::IMUL_R, generator);
                } else {
                    start(SLOT_4[generator.next_byte() & 1], generator);
                }
                break;
            case 7: start(SLOT_7[generator.next_byte() & 1], generator); break;
            case 8: start(SLOT_8[generator.next_byte() & 1], generator); break;
            case 9: start(SLOT_9[generator.next_byte() & 1], generator); break;
            // Only the 10-byte slot of 3,3,10 reaches this case, matching mov rax,i64's size.
            default: start(SuperscalarType::IMUL_RCP, generator); break;
        }
    }

    // Candidates are the registers ready by cycle. false (none ready) lets the caller retry a
    // cycle later.
    bool select_source(int cycle, const RegisterInfo (&registers)[8], Blake2Generator& generator) {
        int available[8];
        int count = 0;
        for (int i = 0; i < 8; ++i) {
            if (registers[i].ready_cycle <= cycle) {
                available[count++] = i;
            }
        }
        // r5 cannot be IADD_RS's destination, so with only two to choose from it is the source.
        if (count == 2 && type() == SuperscalarType::IADD_RS &&
            (available[0] == REGISTER_NEEDS_DISPLACEMENT || available[1] == REGISTER_NEEDS_DISPLACEMENT)) {
            // Returns without a generator draw, unlike the normal path.
            src_ = REGISTER_NEEDS_DISPLACEMENT;
            group_parameter_ = REGISTER_NEEDS_DISPLACEMENT;
            return true;
        }
        if (!select_register(available, count, generator, src_)) {
            return false;
        }
        if (group_parameter_is_source_) {
            group_parameter_ = src_;
        }
        return true;
    }

    bool select_destination(int cycle, bool allow_chained_multiplication, const RegisterInfo (&registers)[8],
                            Blake2Generator& generator) {
        int available[8];
        int count = 0;
        for (int i = 0; i < 8; ++i) {
            const RegisterInfo& info = registers[i];
            // A candidate must be ready; differ from the source unless reuse is allowed; not chain
            // IMUL_R onto an IMUL_R result unless allowed; not repeat the register's last group
            // with the same parameter; and not be r5 for IADD_RS.
            if (info.ready_cycle <= cycle && (can_reuse_ || i != src_) &&
                (allow_chained_multiplication || group_ != SuperscalarType::IMUL_R ||
                 info.last_group != static_cast<int>(SuperscalarType::IMUL_R)) &&
                (info.last_group != static_cast<int>(group_) || info.last_group_parameter != group_parameter_) &&
                (type() != SuperscalarType::IADD_RS || i != REGISTER_NEEDS_DISPLACEMENT)) {
                available[count++] = i;
            }
        }
        return select_register(available, count, generator, dst_);
    }

    // cycle is the ready cycle, i.e. execute cycle plus latency.
    void record_result(RegisterInfo& info, int cycle) const {
        info.ready_cycle = cycle;
        info.last_group = static_cast<int>(group_);
        info.last_group_parameter = group_parameter_;
    }

    SuperscalarInstruction to_instruction() const {
        SuperscalarInstruction out{};
        out.opcode = static_cast<std::uint8_t>(type());
        out.dst = static_cast<std::uint8_t>(dst_);
        // Kinds without a source store dst as src, so the interpreter can always read r[src].
        out.src = static_cast<std::uint8_t>(src_ >= 0 ? src_ : dst_);
        out.mod = mod_;
        out.imm32 = imm32_;
        return out;
    }

private:
    // With one candidate no draw is made, so how much of the stream is used depends on the count.
    // Example: count 3 and next_u32 10 give index 1.
    static bool select_register(const int* available, int count, Blake2Generator& generator, int& chosen) {
        if (count == 0) {
            return false;
        }
        int index = count > 1 ? static_cast<int>(generator.next_u32() % static_cast<std::uint32_t>(count)) : 0;
        chosen = available[index];
        return true;
    }

    // Starting as NOP_KIND, with op_count 0, makes the first slot begin a new instruction.
    const InstructionKind* kind_ = &NOP_KIND;
    int src_ = NONE;
    int dst_ = NONE;
    std::uint8_t mod_ = 0;
    std::uint32_t imm32_ = 0;
    SuperscalarType group_ = SuperscalarType::NOP;
    // A u32 for the high multiplications, a register number or -1 otherwise.
    std::int64_t group_parameter_ = -1;
    bool can_reuse_ = false;
    bool group_parameter_is_source_ = false;
};

const DecoderBuffer& next_buffer(SuperscalarType current, int decode_cycle, int multiplication_count,
                                 Blake2Generator& generator) {
    // The high multiplication's mul and second mov fill the two 3-byte slots. The 10-byte slot
    // then starts IMUL_RCP.
    if (current == SuperscalarType::IMULH_R || current == SuperscalarType::ISMULH_R) {
        return BUFFER_3310;
    }
    // Keep the multiplier busy: at least one multiplication per cycle.
    if (multiplication_count < decode_cycle + 1) {
        // Example: at decode cycle 2 with two multiplications so far, 2 < 3 selects 4,4,4,4.
        return BUFFER_4444;
    }
    if (current == SuperscalarType::IMUL_RCP) {
        // Both buffers open with a 4-byte slot, which takes IMUL_RCP's remaining 4-byte imul.
        return (generator.next_byte() & 1) != 0 ? BUFFER_484 : BUFFER_493;
    }
    return *RANDOM_BUFFERS[generator.next_byte() & 3];
}

bool is_multiplication(SuperscalarType type) {
    return type == SuperscalarType::IMUL_R || type == SuperscalarType::IMULH_R ||
           type == SuperscalarType::ISMULH_R || type == SuperscalarType::IMUL_RCP;
}

// The register with the longest dependency chain on a machine that runs every
// instruction in one cycle; the lowest-numbered on a tie.
int address_register_of(const SuperscalarProgram& program) {
    int latencies[8] = {};
    for (std::uint32_t i = 0; i < program.size; ++i) {
        const SuperscalarInstruction& instruction = program.instructions[i];
        // A register-to-itself source adds nothing beyond own. Example: r1-=r2 gives r1 length 1,
        // then r2^=r1 gives r2 max(1, 2)=2, so r2 is chosen.
        int own = latencies[instruction.dst] + 1;
        int from_source = instruction.dst != instruction.src ? latencies[instruction.src] + 1 : 0;
        latencies[instruction.dst] = std::max(own, from_source);
    }
    int address_register = 0;
    for (int i = 1; i < 8; ++i) {
        // Strict comparison keeps the lowest register on a tie.
        if (latencies[i] > latencies[address_register]) {
            address_register = i;
        }
    }
    return address_register;
}

}  // namespace

void generate_superscalar(SuperscalarProgram& program, Blake2Generator& generator) {
    generate_superscalar(program, generator, nullptr);
}

void generate_superscalar(SuperscalarProgram& program, Blake2Generator& generator, SuperscalarTrace* trace) {
    PortMap busy{};
    RegisterInfo registers[8];
    CurrentInstruction current;
    // Indexes the current kind's macro-ops. Reaching op_count means the next slot starts a new
    // instruction.
    int macro_op_index = 0;
    // The earliest cycle for the next macro-op. It rises by one per decode cycle, and register
    // retries raise it only temporarily.
    int cycle = 0;
    // The ready cycle of the last committed macro-op, awaited by a dependent op.
    int dependency_cycle = 0;
    bool ports_saturated = false;
    std::uint32_t program_size = 0;
    int multiplication_count = 0;
    int throw_away_count = 0;
    bool destination_after_throw_away = false;
    if (trace != nullptr) {
        trace->cycles = 0;
        trace->throw_aways = 0;
    }

    for (int decode_cycle = 0; decode_cycle < static_cast<int>(SUPERSCALAR_LATENCY) && !ports_saturated &&
                               program_size < SUPERSCALAR_MAX_SIZE;
         ++decode_cycle) {
        // current is the instruction started last, possibly still unfinished, so its kind decides
        // the buffer that holds its remaining macro-ops.
        const DecoderBuffer& buffer = next_buffer(current.type(), decode_cycle, multiplication_count, generator);
        if (trace != nullptr) {
            trace->buffer[decode_cycle] = buffer.index;
            std::fill(std::begin(trace->started[decode_cycle]), std::end(trace->started[decode_cycle]), -1);
            trace->cycles = decode_cycle + 1;
        }
        int slot = 0;
        // Each committed macro-op takes one slot, so a multi-op instruction can span slots and
        // buffers.
        while (slot < buffer.slot_count) {
            // Retries push cycle forward. Saved here, it is restored after a commit.
            const int top_cycle = cycle;
            if (macro_op_index >= current.kind().op_count) {
                // Once saturated or full, no new instruction starts and the rest of the buffer
                // stays empty.
                if (ports_saturated || program_size >= SUPERSCALAR_MAX_SIZE) {
                    break;
                }
                current.start_for_slot(buffer.slots[slot], buffer.index, slot + 1 == buffer.slot_count, generator);
                macro_op_index = 0;
                if (trace != nullptr) {
                    trace->started[decode_cycle][slot] = static_cast<int>(current.type());
                }
            }
            const InstructionKind& kind = current.kind();
            const MacroOp& op = *kind.ops[macro_op_index];
            // A probe only, giving the cycle at which registers must be ready.
            int schedule_cycle = schedule_macro_op<false>(op, busy, cycle, dependency_cycle);
            if (schedule_cycle < 0) {
                ports_saturated = true;
                break;
            }
            bool given_up = false;
            // Each failed choice moves one cycle later. Four failures give up, while success on
            // the fourth try still counts.
            if (macro_op_index == kind.src_op) {
                int tries = 0;
                while (tries < LOOK_FORWARD_CYCLES && !current.select_source(schedule_cycle, registers, generator)) {
                    ++schedule_cycle;
                    ++cycle;
                    ++tries;
                }
                given_up = tries == LOOK_FORWARD_CYCLES;
            }
            if (!given_up && macro_op_index == kind.dst_op) {
                // After a throw-away, chained multiplication is allowed for this destination.
                destination_after_throw_away = throw_away_count > 0;
                int tries = 0;
                while (tries < LOOK_FORWARD_CYCLES &&
                       !current.select_destination(schedule_cycle, throw_away_count > 0, registers, generator)) {
                    ++schedule_cycle;
                    ++cycle;
                    ++tries;
                }
                given_up = tries == LOOK_FORWARD_CYCLES;
            }
            if (given_up) {
                if (throw_away_count < MAX_THROWAWAY_COUNT) {
                    // Drop the instruction and start another in the same slot.
                    ++throw_away_count;
                    if (trace != nullptr) {
                        ++trace->throw_aways;
                    }
                    // Setting the index to op_count makes the next pass start a new instruction in
                    // the same slot. continue skips restoring cycle, so the retries' advance
                    // carries into that attempt.
                    macro_op_index = kind.op_count;
                    continue;
                }
                // The NOP also makes next_buffer treat the next cycle as following no
                // multiplication or IMUL_RCP.
                current.make_nop();
                break;
            }
            throw_away_count = 0;
            // Commits starting at the chosen cycle. It may land later if that cycle's ports are
            // taken, and -1 ends generation.
            schedule_cycle = schedule_macro_op<true>(op, busy, schedule_cycle, schedule_cycle);
            if (schedule_cycle < 0) {
                ports_saturated = true;
                break;
            }
            dependency_cycle = schedule_cycle + op.latency;
            if (macro_op_index == kind.result_op) {
                // Example: IMUL_R executing at cycle 5 with latency 3 makes its destination ready
                // at 8.
                current.record_result(registers[current.destination()], dependency_cycle);
            }
            ++slot;
            ++macro_op_index;
            if (schedule_cycle >= static_cast<int>(SUPERSCALAR_LATENCY)) {
                // Only the current instruction's remaining ops are placed; the outer loop then
                // ends.
                ports_saturated = true;
            }
            cycle = top_cycle;
            // An instruction is emitted only once its last macro-op is committed.
            if (macro_op_index >= kind.op_count) {
                if (trace != nullptr) {
                    trace->after_throw_away[program_size] = destination_after_throw_away;
                }
                program.instructions[program_size++] = current.to_instruction();
                multiplication_count += is_multiplication(current.type()) ? 1 : 0;
            }
        }
        ++cycle;
    }

    program.size = program_size;
    program.address_register = address_register_of(program);
}

// Runs the instructions in order on r. Each reads src before writing dst, so dst == src reads the
// old value.
void execute_superscalar(int_reg_t (&r)[8], const SuperscalarProgram& program, const std::uint64_t* reciprocals) {
    for (std::uint32_t i = 0; i < program.size; ++i) {
        const SuperscalarInstruction& instruction = program.instructions[i];
        int_reg_t& dst = r[instruction.dst];
        const int_reg_t src = r[instruction.src];
        // Sign-extends imm32, e.g. 0xFFFFFFFF becomes all ones, so IADD_C* adds -1.
        const std::uint64_t signed_imm =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(instruction.imm32)));
        switch (instruction.type()) {
            case SuperscalarType::ISUB_R: dst -= src; break;
            case SuperscalarType::IXOR_R: dst ^= src; break;
            // Bits 2-3 of mod give shift 0..3, e.g. mod 0x0C shifts by 3, adding src*8.
            case SuperscalarType::IADD_RS: dst += src << ((instruction.mod >> 2) & 3); break;
            case SuperscalarType::IMUL_R: dst *= src; break;
            case SuperscalarType::IROR_C: dst = rotate_right(dst, instruction.imm32); break;
            case SuperscalarType::IADD_C7:
            case SuperscalarType::IADD_C8:
            case SuperscalarType::IADD_C9: dst += signed_imm; break;
            case SuperscalarType::IXOR_C7:
            case SuperscalarType::IXOR_C8:
            case SuperscalarType::IXOR_C9: dst ^= signed_imm; break;
            case SuperscalarType::IMULH_R: dst = mul_high_unsigned(dst, src); break;
            case SuperscalarType::ISMULH_R:
                dst = static_cast<std::uint64_t>(
                    mul_high_signed(static_cast<std::int64_t>(dst), static_cast<std::int64_t>(src)));
                break;
            case SuperscalarType::IMUL_RCP:
                // A table must already hold the reciprocal at each rewritten index; without one,
                // imm32 must still be the generated divisor.
                dst *= reciprocals != nullptr ? reciprocals[instruction.imm32] : reciprocal(instruction.imm32);
                break;
            case SuperscalarType::NOP: break;
        }
    }
}

std::uint64_t mul_high_unsigned(std::uint64_t a, std::uint64_t b) {
    // The high 64 bits of the full 128-bit product, using the compiler's __int128 extension.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

std::int64_t mul_high_signed(std::int64_t a, std::int64_t b) {
    // Relies on an arithmetic right shift of the signed 128-bit product to keep the sign.
    return static_cast<std::int64_t>((static_cast<__int128>(a) * b) >> 64);
}

std::uint64_t rotate_right(std::uint64_t x, unsigned count) {
    // Masking and the zero case keep both shifts within 1..63, since shifting a 64-bit value by 64
    // is undefined.
    count &= 63;
    return count == 0 ? x : (x >> count) | (x << (64 - count));
}

std::uint64_t rotate_left(std::uint64_t x, unsigned count) {
    count &= 63;
    return count == 0 ? x : (x << count) | (x >> (64 - count));
}

std::uint64_t reciprocal(std::uint32_t divisor) {
    constexpr std::uint64_t two_to_63 = std::uint64_t{1} << 63;
    const std::uint64_t quotient = two_to_63 / divisor;
    const std::uint64_t remainder = two_to_63 % divisor;
    // Undefined for 0, hence the precondition.
    const unsigned shift = 64 - static_cast<unsigned>(__builtin_clzll(divisor));  // floor(log2 d) + 1
    // 2^(63+shift)/d split as (q<<shift) + (r<<shift)/d stays exact, and r < 2^32 keeps r<<shift
    // in range. Example d=3: q=3074457345618258602, r=2, shift=2, giving 12297829382473034408 + 2
    // = 12297829382473034410.
    return (quotient << shift) + ((remainder << shift) / divisor);
}

const char* superscalar_type_name(SuperscalarType type) {
    // NOP is answered separately because kind_of cannot index -1.
    return type == SuperscalarType::NOP ? NOP_KIND.name : kind_of(type).name;
}

int decoder_buffer_index(const char* name) {
    // Linear search by exact string match; name must not be null.
    for (const DecoderBuffer& buffer : BUFFERS) {
        if (std::strcmp(buffer.name, name) == 0) {
            return buffer.index;
        }
    }
    return -1;
}

}  // namespace randomx
