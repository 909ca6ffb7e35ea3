/*
 * Runs a node template through the checks in order and returns the expanded nBits target, which is
 * then used as the network target.
 */
#include "job/validate.h"

#include "job/algorithm.h"
#include "job/header.h"
#include "job/target.h"

namespace qb {

std::expected<U256, TemplateError> validate_template(const BlockTemplate& t, Network network) {
    if (auto algorithm = template_algorithm(t); !algorithm)
        return std::unexpected(TemplateError::Algo{algorithm.error().algo});

    // Compared as raw bytes; both roots become display-order hex only for the message.
    const Bytes32 computed = merkle_root(merkle_leaves(t));
    if (computed != t.defaultroots.merkleroot)
        return std::unexpected(TemplateError::MerkleRoot{hash_hex(t.defaultroots.merkleroot), hash_hex(computed)});

    auto expansion = bits_to_target(t.bits, network);
    if (!expansion) return std::unexpected(TemplateError::Bits{expansion.error()});

    // The template's own target must equal the nBits expansion exactly, not merely lie below it.
    if (t.target != *expansion) return std::unexpected(TemplateError::Target{t.bits, t.target, *expansion});

    if (t.mintime > t.maxtime) return std::unexpected(TemplateError::TimeRange{t.mintime, t.maxtime});

    // block_size is computed from the template and checked last, after every cheaper check has
    // passed.
    if (const std::uint64_t size = block_size(t); size > t.sizelimit)
        return std::unexpected(TemplateError::TooLarge{size, t.sizelimit});

    return *expansion;
}

}  // namespace qb
