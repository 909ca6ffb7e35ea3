// Failures of the proof-of-work service.
#pragma once

#include <string>

#include <fmt/format.h>

namespace qb {

struct PowError {
    enum class Kind { RandomX, ThreadStopped, TestVector };

    Kind kind;
    // RandomX: the underlying failure's text. TestVector: the computed value as hex.
    std::string detail;

    static PowError randomx(std::string failure) { return {Kind::RandomX, std::move(failure)}; }
    static PowError thread_stopped() { return {Kind::ThreadStopped, {}}; }
    static PowError test_vector(std::string computed_hex) {
        return {Kind::TestVector, std::move(computed_hex)};
    }

    std::string text() const {
        switch (kind) {
            case Kind::RandomX: return fmt::format("RandomX failed: {}", detail);
            case Kind::ThreadStopped: return "the RandomX thread has stopped";
            case Kind::TestVector:
                return fmt::format(
                    "the RandomX library does not reproduce the Quorlan test vector (got {}): "
                    "build against the Quorlan fork of RandomX",
                    detail);
        }
        return {};
    }

    bool operator==(const PowError&) const = default;
};

}  // namespace qb
