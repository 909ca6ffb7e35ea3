// A 32-byte value: hashes, proof-of-work values, RandomX keys.
#pragma once

#include <array>
#include <cstdint>

namespace qb {

using Bytes32 = std::array<std::uint8_t, 32>;

}  // namespace qb
