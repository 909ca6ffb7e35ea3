// Checks that a node's template agrees with itself and with the network's rules.
#pragma once

#include <expected>

#include "base/u256.h"
#include "config/network.h"
#include "job/template_error.h"
#include "node/records.h"

namespace qb {

// The checks in order: algorithm, merkle root, nBits, target, time range, size. Gives the
// network target (the nBits expansion) or the first failure.
std::expected<U256, TemplateError> validate_template(const BlockTemplate& block_template,
                                                     Network network);

}  // namespace qb
