// Argon2d (RFC 9106) as the cache uses it: H0 and the first blocks of every lane, then
// the data-dependent memory fill. No tag is computed: the filled memory is the product.
//
//   Argon2Params params{...};
//   Argon2Fill fill{.memory = blocks, ..., .params = &params, .segment_fill = &argon2_fill_segment};
//   argon2_prepare(&fill, &params);
//   argon2_fill_memory(&fill);
#pragma once

#include <cstddef>
#include <cstdint>

namespace randomx {

inline constexpr std::size_t ARGON2_BLOCK_SIZE = 1024;
inline constexpr std::size_t ARGON2_QWORDS_IN_BLOCK = ARGON2_BLOCK_SIZE / 8;
inline constexpr std::uint32_t ARGON2_SYNC_POINTS = 4;
inline constexpr std::uint32_t ARGON2_VERSION_10 = 0x10;
inline constexpr std::uint32_t ARGON2_VERSION_13 = 0x13;
inline constexpr std::uint32_t ARGON2_TYPE_D = 0;
inline constexpr int ARGON2_OK = 0;
inline constexpr int ARGON2_INCORRECT_PARAMETER = -25;

struct alignas(64) Argon2Block {
    std::uint64_t v[ARGON2_QWORDS_IN_BLOCK];
};

using Argon2Allocate = int (*)(std::uint8_t** memory, std::size_t bytes);
using Argon2Release = void (*)(std::uint8_t* memory, std::size_t bytes);

// The inputs of one computation.
struct Argon2Params {
    std::uint8_t* output = nullptr;                   // unused: no tag is computed
    std::uint32_t output_length = 0;                  // T, hashed into H0
    const std::uint8_t* password = nullptr;           // P
    std::uint32_t password_length = 0;
    const std::uint8_t* salt = nullptr;               // S
    std::uint32_t salt_length = 0;
    const std::uint8_t* secret = nullptr;             // K
    std::uint32_t secret_length = 0;
    const std::uint8_t* associated_data = nullptr;    // X
    std::uint32_t associated_data_length = 0;
    std::uint32_t passes = 0;                         // t
    std::uint32_t memory_kib = 0;                     // m
    std::uint32_t lanes = 0;                          // p
    std::uint32_t threads = 0;
    std::uint32_t version = ARGON2_VERSION_13;        // v
    Argon2Allocate allocate = nullptr;                // unused: the caller owns the memory
    Argon2Release release = nullptr;
    std::uint32_t flags = 0;
};

struct Argon2Fill;

// Where one segment fill works.
struct Argon2Position {
    std::uint32_t pass;
    std::uint32_t lane;
    std::uint8_t slice;   // 0..3
    std::uint32_t index;
};

using Argon2SegmentFill = void (*)(const Argon2Fill* fill, Argon2Position position);

// The state of one memory fill. The memory belongs to the caller.
struct Argon2Fill {
    Argon2Block* memory = nullptr;
    std::uint32_t version = ARGON2_VERSION_13;
    std::uint32_t passes = 0;
    std::uint32_t memory_blocks = 0;
    std::uint32_t segment_length = 0;
    std::uint32_t lane_length = 0;
    std::uint32_t lanes = 0;
    std::uint32_t threads = 0;
    std::uint32_t type = ARGON2_TYPE_D;
    const Argon2Params* params = nullptr;
    Argon2SegmentFill segment_fill = nullptr;
};

// H0, then blocks 0 and 1 of every lane. 0, or ARGON2_INCORRECT_PARAMETER when either
// argument is null.
int argon2_prepare(Argon2Fill* fill, const Argon2Params* params);

// Every pass, slice and lane in order with the fill's segment fill, on this thread.
// 0, or ARGON2_INCORRECT_PARAMETER when the fill is null or has no lanes.
int argon2_fill_memory(Argon2Fill* fill);

// RFC 9106's mapping of J1 to a block index within the reference lane. Inline so that
// the SIMD fills keep it inside their loops.
inline std::uint32_t argon2_reference_index(const Argon2Fill* fill, const Argon2Position& position,
                                            std::uint32_t pseudo_random, bool same_lane) {
    const std::uint32_t segment = fill->segment_length;
    std::uint32_t area;  // W: the blocks that may be referenced
    if (position.pass == 0) {
        if (position.slice == 0) {
            area = position.index - 1;
        } else if (same_lane) {
            area = position.slice * segment + position.index - 1;
        } else {
            area = position.slice * segment - (position.index == 0 ? 1 : 0);
        }
    } else if (same_lane) {
        area = fill->lane_length - segment + position.index - 1;
    } else {
        area = fill->lane_length - segment - (position.index == 0 ? 1 : 0);
    }
    std::uint64_t x = pseudo_random;
    x = (x * x) >> 32;
    const std::uint64_t y = (static_cast<std::uint64_t>(area) * x) >> 32;
    const std::uint64_t relative = area - 1 - y;
    std::uint64_t start = 0;
    if (position.pass != 0 && position.slice != ARGON2_SYNC_POINTS - 1) {
        start = static_cast<std::uint64_t>(position.slice + 1) * segment;
    }
    return static_cast<std::uint32_t>((start + relative) % fill->lane_length);
}

// Block `index` of the same segment.
inline Argon2Position position_at(const Argon2Position& segment, std::uint32_t index) {
    return {segment.pass, segment.lane, segment.slice, index};
}

// The block referenced by the block at `position`, from J, the first word of the
// block before it.
inline const Argon2Block& argon2_reference_block(const Argon2Fill* fill,
                                                 const Argon2Position& position, std::uint64_t j) {
    const auto j1 = static_cast<std::uint32_t>(j);
    const auto j2 = static_cast<std::uint32_t>(j >> 32);
    const bool first_slice = position.pass == 0 && position.slice == 0;
    const std::uint32_t lane = first_slice ? position.lane : j2 % fill->lanes;
    const std::uint32_t index = argon2_reference_index(fill, position, j1, lane == position.lane);
    return fill->memory[static_cast<std::size_t>(lane) * fill->lane_length + index];
}

// The compression G: next = G(previous, reference), or next ^= G(...) with with_xor.
void argon2_compress(const Argon2Block& previous, const Argon2Block& reference,
                     Argon2Block& next, bool with_xor);

// The three interchangeable segment fills; they produce identical memory. The SIMD
// ones must run only on a processor with the feature (see CpuFeatures).
void argon2_fill_segment(const Argon2Fill* fill, Argon2Position position);
void argon2_fill_segment_ssse3(const Argon2Fill* fill, Argon2Position position);
void argon2_fill_segment_avx2(const Argon2Fill* fill, Argon2Position position);

// Always the SIMD variant: both are compiled into every build.
Argon2SegmentFill ssse3_segment_fill();
Argon2SegmentFill avx2_segment_fill();

}  // namespace randomx
