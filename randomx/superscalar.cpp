#include "randomx/superscalar.h"

#include "randomx/blake2_generator.h"

namespace randomx {

std::uint64_t mul_high_unsigned(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

std::int64_t mul_high_signed(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>((static_cast<__int128>(a) * b) >> 64);
}

std::uint64_t rotate_right(std::uint64_t x, unsigned count) {
    count &= 63;
    return count == 0 ? x : (x >> count) | (x << (64 - count));
}

std::uint64_t rotate_left(std::uint64_t x, unsigned count) {
    count &= 63;
    return count == 0 ? x : (x << count) | (x >> (64 - count));
}

std::uint64_t reciprocal(std::uint32_t divisor) {
    constexpr std::uint64_t p2exp63 = std::uint64_t{1} << 63;
    std::uint64_t quotient = p2exp63 / divisor;
    std::uint64_t remainder = p2exp63 % divisor;
    unsigned shift = 64 - static_cast<unsigned>(__builtin_clzll(divisor));  // floor(log2 d) + 1
    return (quotient << shift) + ((remainder << shift) / divisor);
}

void init_superscalar_tables() {}

void generate_superscalar(SuperscalarProgram& program, Blake2Generator& generator) {
    generate_superscalar(program, generator, nullptr);
}

void generate_superscalar(SuperscalarProgram& program, Blake2Generator&, SuperscalarTrace*) {
    program.size = 0;
    program.address_register = 0;
}

void execute_superscalar(int_reg_t (&)[8], const SuperscalarProgram&, const std::uint64_t*) {}

const char* superscalar_type_name(SuperscalarType) { return "NOP"; }

int decoder_buffer_index(const char*) { return -1; }

}  // namespace randomx
