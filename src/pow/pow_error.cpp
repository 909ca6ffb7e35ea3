/*
 * Turns each kind of proof-of-work failure into one line of text for people, by visiting the
 * alternative the error holds.
 */
#include "pow/pow_error.h"

#include <fmt/format.h>

namespace qb {

std::string PowError::text() const {
    struct Visitor {
        std::string operator()(const RandomX& e) const { return fmt::format("RandomX failed: {}", e.failure); }
        std::string operator()(const ThreadStopped&) const { return "the RandomX thread has stopped"; }
        // The hex value the self-test got is put into the message, so the mismatch can be compared
        // by hand.
        std::string operator()(const TestVector& e) const {
            return fmt::format(
                "the RandomX library does not reproduce the Quorlan test vector (got {}): build against the "
                "Quorlan fork of RandomX",
                e.computed_hex);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace qb
