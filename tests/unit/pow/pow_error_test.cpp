// Every PowError variant pinned to its text.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "pow/pow_error.h"

namespace qb {
namespace {

// Checks that the text() of each PowError variant gives its exact message, so any change to a
// message or to the "RandomX failed: " prefix fails here.
TEST(PowError, EveryVariantRendersItsText) {
    const std::pair<PowError, std::string_view> cases[] = {
        {PowError::RandomX{"Problem creating the RandomX object"},
         "RandomX failed: Problem creating the RandomX object"},
        {PowError::ThreadStopped{}, "the RandomX thread has stopped"},
        {PowError::TestVector{"00ff"},
         "the RandomX library does not reproduce the Quorlan test vector (got 00ff): build against the "
         "Quorlan fork of RandomX"},
    };
    for (const auto& [error, text] : cases) {
        // The trace carries the expected text, so a failure names the case that broke.
        SCOPED_TRACE(text);
        EXPECT_EQ(error.text(), text);
    }
}

}  // namespace
}  // namespace qb
