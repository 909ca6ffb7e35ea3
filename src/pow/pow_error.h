// Failures of the proof-of-work service.
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace qb {

// One failure of the proof-of-work service, held as exactly one of the three alternatives below.
class PowError {
public:
    // The underlying failure's text.
    struct RandomX {
        std::string failure;
        bool operator==(const RandomX&) const = default;
    };
    struct ThreadStopped {
        bool operator==(const ThreadStopped&) const = default;
    };
    // The self-test's value as hex.
    struct TestVector {
        std::string computed_hex;
        bool operator==(const TestVector&) const = default;
    };

    using Variant = std::variant<RandomX, ThreadStopped, TestVector>;

    // Lets any alternative convert implicitly, as in PowError e = PowError::ThreadStopped{}; a
    // PowError is not constructible into Variant, so copies still use the copy constructor.
    template <typename V>
        requires std::constructible_from<Variant, V&&>
    PowError(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }

    std::string text() const;

    // Equal only when both hold the same alternative with equal members.
    bool operator==(const PowError&) const = default;

    Variant value;
};

}  // namespace qb
