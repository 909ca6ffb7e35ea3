// The proof-of-work algorithm of a template and of the jobs cut from it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "node/records.h"

namespace qb {

enum class Algorithm : std::uint8_t { V1 = 0, V2 = 1 };

// The display form, also the wire name.
constexpr std::string_view algorithm_name(Algorithm algorithm) {
    return algorithm == Algorithm::V2 ? "rx/quorlan2" : "rx/quorlan";
}

// Exactly "rx/quorlan" or "rx/quorlan2", byte for byte.
constexpr std::optional<Algorithm> algorithm_from_name(std::string_view name) {
    if (name == "rx/quorlan") return Algorithm::V1;
    if (name == "rx/quorlan2") return Algorithm::V2;
    return std::nullopt;
}

struct UnknownAlgorithm {
    std::string algo;
    bool operator==(const UnknownAlgorithm&) const = default;
};

// No "algo" field is V1.
std::expected<Algorithm, UnknownAlgorithm> template_algorithm(const BlockTemplate& block_template);

// Tells the operator about the algorithm in use: logs at most one event. The caller keeps
// the template's algorithm to pass as `previous` next time.
void note_algorithm(const BlockTemplate& block_template, std::optional<Algorithm> previous);

}  // namespace qb

template <>
struct fmt::formatter<qb::Algorithm> : fmt::formatter<std::string_view> {
    // Written unchanged whatever width or fill is asked.
    auto format(qb::Algorithm algorithm, format_context& ctx) const {
        std::string_view name = qb::algorithm_name(algorithm);
        return std::copy(name.begin(), name.end(), ctx.out());
    }
};
