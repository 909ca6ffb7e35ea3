/*
 * Converts between byte orders and limbs, and gives the shifts, long division, bit length and hex
 * text of U256; division builds on the shifts, the comparison and bit_length.
 */
#include "base/u256.h"

#include <bit>
#include <stdexcept>

namespace qb {

U256 U256::from_be_bytes(std::span<const std::uint8_t, 32> bytes) {
    U256 out;
    for (int limb = 0; limb < 4; ++limb) {
        std::uint64_t v = 0;
        // Limb 3 takes bytes 0 to 7, and within each group the first byte lands highest, so byte
        // 31 ends in the low 8 bits of limb 0.
        for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[(3 - limb) * 8 + i];
        out.limbs_[limb] = v;
    }
    return out;
}

U256 U256::from_le_bytes(std::span<const std::uint8_t, 32> bytes) {
    U256 out;
    for (int limb = 0; limb < 4; ++limb) {
        std::uint64_t v = 0;
        // Reading each 8-byte group from its last byte makes byte limb*8 the low byte of that
        // limb.
        for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[limb * 8 + i];
        out.limbs_[limb] = v;
    }
    return out;
}

Bytes32 U256::to_le_bytes() const {
    Bytes32 out{};
    for (int limb = 0; limb < 4; ++limb)
        for (int i = 0; i < 8; ++i)
            out[limb * 8 + i] = static_cast<std::uint8_t>(limbs_[limb] >> (8 * i));
    return out;
}

Bytes32 U256::to_be_bytes() const {
    Bytes32 le = to_le_bytes();
    Bytes32 out{};
    for (int i = 0; i < 32; ++i) out[i] = le[31 - i];
    return out;
}

int U256::bit_length() const {
    for (int limb = 3; limb >= 0; --limb)
        if (limbs_[limb] != 0) return limb * 64 + 64 - std::countl_zero(limbs_[limb]);
    return 0;
}

U256 U256::operator<<(unsigned shift) const {
    if (shift >= 256) return U256{};
    U256 out;
    const unsigned limb_shift = shift / 64, bit_shift = shift % 64;
    // Output limbs below limb_shift stay zero; each higher limb takes its source shifted up plus
    // the top bit_shift bits of the limb below it, and the bit_shift != 0 guard keeps a 64-bit
    // shift, which C++ leaves undefined, from happening.
    for (int i = 3; i >= static_cast<int>(limb_shift); --i) {
        std::uint64_t v = limbs_[i - limb_shift] << bit_shift;
        if (bit_shift != 0 && i - static_cast<int>(limb_shift) - 1 >= 0)
            v |= limbs_[i - limb_shift - 1] >> (64 - bit_shift);
        out.limbs_[i] = v;
    }
    return out;
}

U256 U256::operator>>(unsigned shift) const {
    if (shift >= 256) return U256{};
    U256 out;
    const unsigned limb_shift = shift / 64, bit_shift = shift % 64;
    for (unsigned i = 0; i + limb_shift < 4; ++i) {
        std::uint64_t v = limbs_[i + limb_shift] >> bit_shift;
        // The same guard against a shift by 64; the top limb_shift output limbs stay zero.
        if (bit_shift != 0 && i + limb_shift + 1 < 4) v |= limbs_[i + limb_shift + 1] << (64 - bit_shift);
        out.limbs_[i] = v;
    }
    return out;
}

U256 U256::operator/(const U256& divisor) const {
    if (divisor.is_zero()) throw std::domain_error("U256 division by zero");
    // This also covers a zero dividend, so bit_length below is at least 1.
    if (*this < divisor) return U256{};
    // Shift-and-subtract from the dividend's top bit down.
    U256 quotient, remainder;
    for (int bit = bit_length() - 1; bit >= 0; --bit) {
        remainder = remainder << 1;
        // Brings the dividend's next bit down into the remainder's lowest bit.
        remainder.limbs_[0] |= (limbs_[bit / 64] >> (bit % 64)) & 1;
        if (remainder >= divisor) {
            // Subtracts the divisor limb by limb; a borrow is owed when a is below b, or equal to
            // it with a borrow pending.
            std::uint64_t borrow = 0;
            for (int i = 0; i < 4; ++i) {
                const std::uint64_t a = remainder.limbs_[i], b = divisor.limbs_[i];
                const std::uint64_t d = a - b - borrow;
                borrow = (a < b || (a == b && borrow)) ? 1 : 0;
                remainder.limbs_[i] = d;
            }
            quotient.limbs_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }
    return quotient;
}

std::string U256::hex() const {
    std::string out = "0x";
    bool started = false;
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (int limb = 3; limb >= 0; --limb) {
        for (int nibble = 15; nibble >= 0; --nibble) {
            const unsigned d = (limbs_[limb] >> (nibble * 4)) & 0xf;
            if (d != 0) started = true;
            if (started) out.push_back(DIGITS[d]);
        }
    }
    if (!started) out.push_back('0');
    return out;
}

}  // namespace qb
