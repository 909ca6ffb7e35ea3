// Why a template, or a job cut from it, cannot be used.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/u256.h"
#include "job/target.h"

namespace qb {

struct TemplateError {
    // Both roots as 64 hex digits in display order.
    struct MerkleRoot {
        std::string template_root;
        std::string computed_root;
        bool operator==(const MerkleRoot&) const = default;
    };
    struct Target {
        std::uint32_t bits;
        U256 template_target;
        U256 expansion;
        bool operator==(const Target&) const = default;
    };
    struct Bits {
        BitsError error;
        bool operator==(const Bits&) const = default;
    };
    struct TimeRange {
        std::uint32_t mintime;
        std::uint32_t maxtime;
        bool operator==(const TimeRange&) const = default;
    };
    // The four nonce-slot bytes as 8 hex digits, in blob order.
    struct NonceSlot {
        std::string bytes_hex;
        bool operator==(const NonceSlot&) const = default;
    };
    // The "algo" text as the node sent it.
    struct Algo {
        std::string algo;
        bool operator==(const Algo&) const = default;
    };
    struct TooLarge {
        std::uint64_t block_size;
        std::uint64_t sizelimit;
        bool operator==(const TooLarge&) const = default;
    };

    using Variant = std::variant<MerkleRoot, Target, Bits, TimeRange, NonceSlot, Algo, TooLarge>;
    Variant value;

    // Each variant converts to a TemplateError, and so does a BitsError, to Bits.
    template <typename V>
        requires std::constructible_from<Variant, V&&>
    TemplateError(V&& v) : value(std::forward<V>(v)) {}
    TemplateError(BitsError v) : value(Bits{std::move(v)}) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }

    std::string text() const;
    bool operator==(const TemplateError&) const = default;
};

}  // namespace qb

template <>
struct fmt::formatter<qb::TemplateError> : fmt::formatter<std::string_view> {
    auto format(const qb::TemplateError& error, format_context& ctx) const {
        return formatter<std::string_view>::format(error.text(), ctx);
    }
};
