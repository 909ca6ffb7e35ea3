// Targets: nBits expansion, share target, stratum form, comparison.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "base/u256.h"
#include "job/target.h"
#include "job/template_error.h"

namespace qb {
namespace {

// U256 takes its 64-bit words least significant first, so three full words under a top word of
// 0x0007ffffffffffff make 64×3 + 51 = 243 one-bits.
TEST(Target, PowLimits) {
    const U256 mainnet(~0ULL, ~0ULL, ~0ULL, 0x0007ffffffffffff);
    EXPECT_EQ(pow_limit(Network::Mainnet), mainnet);
    EXPECT_EQ(pow_limit(Network::Testnet), mainnet);
    EXPECT_EQ(pow_limit(Network::Mainnet), U256::MAX >> 13);  // 2^243 - 1
    // The Regtest limit is exactly the expansion of nBits 0x207fffff.
    EXPECT_EQ(pow_limit(Network::Regtest), U256(0x7fffff) << 232);
}

enum class Outcome { Ok, SignBit, Zero, Above };

// One nBits case: its input, its network, the expected outcome, and the target when that outcome
// is Ok.
struct BitsCase {
    std::uint32_t bits;
    Network network;
    Outcome outcome;
    U256 target;  // when Ok
};

TEST(Target, BitsExpansion) {
    // 2^243 is one above the Mainnet and Testnet limit.
    const U256 above_mainnet_limit = U256(1) << 243;
    // The top byte is the exponent E and the low 23 bits the mantissa M; the target is M shifted
    // left by 8(E−3) bits, or right when E < 3. For example, 0x04123456 gives 0x12345600 and
    // 0x02012345 gives 0x0123. Bit 23 is rejected before zero is checked, so 0x20800000 is SignBit
    // even though its mantissa is zero.
    const BitsCase cases[] = {
        {0x1f07ffff, Network::Mainnet, Outcome::Ok, U256(0x7ffff) << 224},
        {0x1f07ffff, Network::Testnet, Outcome::Ok, U256(0x7ffff) << 224},
        {0x1f07ffff, Network::Regtest, Outcome::Ok, U256(0x7ffff) << 224},
        {0x1f080000, Network::Mainnet, Outcome::Above, {}},
        {0x1f080000, Network::Testnet, Outcome::Above, {}},
        {0x1f080000, Network::Regtest, Outcome::Ok, above_mainnet_limit},
        {0x207fffff, Network::Regtest, Outcome::Ok, U256(0x7fffff) << 232},  // exactly the limit
        {0x20800000, Network::Regtest, Outcome::SignBit, {}},                // sign bit alone
        {0x207fffff, Network::Mainnet, Outcome::Above, {}},
        {0x207fffff, Network::Testnet, Outcome::Above, {}},
        {0x03000001, Network::Mainnet, Outcome::Ok, U256(1)},
        {0x03123456, Network::Mainnet, Outcome::Ok, U256(0x123456)},
        {0x04123456, Network::Mainnet, Outcome::Ok, U256(0x12345600)},
        {0x02012345, Network::Mainnet, Outcome::Ok, U256(0x0123)},
        {0x01000080, Network::Mainnet, Outcome::Zero, {}},  // shifted away
        {0x0100ffff, Network::Mainnet, Outcome::Zero, {}},  // exponent 1, mantissa below 0x10000
        {0x01010000, Network::Mainnet, Outcome::Ok, U256(1)},
        {0x020000ff, Network::Mainnet, Outcome::Zero, {}},  // exponent 2, mantissa below 0x100
        {0x007fffff, Network::Mainnet, Outcome::Zero, {}},  // exponent 0 shifts everything away
        {0x1d000000, Network::Mainnet, Outcome::Zero, {}},  // zero mantissa
        {0x00000000, Network::Regtest, Outcome::Zero, {}},
        {0x23000001, Network::Regtest, Outcome::Above, {}},  // 257 bits
        {0x22000001, Network::Mainnet, Outcome::Above, {}},  // 249 bits
        {0x22000001, Network::Regtest, Outcome::Ok, U256(1) << 248},
        {0xff7fffff, Network::Regtest, Outcome::Above, {}},  // no overflow from huge shifts
        {0x01800001, Network::Mainnet, Outcome::SignBit, {}},
        {0xffffffff, Network::Mainnet, Outcome::SignBit, {}},
    };
    for (const BitsCase& c : cases) {
        SCOPED_TRACE(fmt::format("nBits {:#010x} on {}", c.bits, c.network));
        // Each result is either the target or a BitsError carrying the original nBits.
        const auto result = bits_to_target(c.bits, c.network);
        switch (c.outcome) {
            case Outcome::Ok:
                ASSERT_TRUE(result.has_value()) << result.error().text();
                EXPECT_EQ(*result, c.target);
                break;
            case Outcome::SignBit:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), BitsError(BitsError::SignBit{c.bits}));
                break;
            case Outcome::Zero:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), BitsError(BitsError::ZeroTarget{c.bits}));
                break;
            case Outcome::Above:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), BitsError(BitsError::AbovePowLimit{c.bits}));
                break;
        }
    }
}

TEST(Target, PowLimitBoundary) {
    // 0x1f080000 expands to 2^243, one above the Mainnet limit; Regtest's limit is itself
    // an nBits value and is accepted.
    EXPECT_EQ(*bits_to_target(0x1f080000, Network::Regtest), U256(1) << 243);
    // This confirms that 0x1f080000 is past the Mainnet limit by direct comparison.
    EXPECT_EQ((U256(1) << 243) > pow_limit(Network::Mainnet), true);
    EXPECT_EQ(*bits_to_target(0x207fffff, Network::Regtest), pow_limit(Network::Regtest));
}

TEST(Target, BitsErrorTexts) {
    // nBits are printed as 0x followed by eight hex digits, zero-padded.
    const std::pair<BitsError, std::string_view> cases[] = {
        {BitsError::SignBit{0x20800000}, "nBits 0x20800000 has bit 23 set"},
        {BitsError::ZeroTarget{1}, "nBits 0x00000001 expands to a zero target"},
        {BitsError::AbovePowLimit{0x1f080000},
         "nBits 0x1f080000 expands to a target above the network's PoWLimit"},
        {BitsError::NoStratumForm{U256(0xffffffff)},
         "target 0xffffffff is below 2^192 and has no stratum form"},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error.text(), text);
    }
    // Wrapped in a TemplateError, a BitsError keeps its own text after a prefix; U256(0, 0, 1, 0)
    // is 2^128, below 2^192.
    EXPECT_EQ(TemplateError(BitsError::NoStratumForm{U256(0, 0, 1, 0)}).text(),
              "the template's nBits is invalid: target 0x100000000000000000000000000000000 is below "
              "2^192 and has no stratum form");
    EXPECT_EQ(bits_hex(0x1f07ffff), "0x1f07ffff");
    EXPECT_EQ(bits_hex(1), "0x00000001");
}

// share_target is MAX / difficulty, but never below the network target; no difficulty or a
// difficulty of 0 gives the network target.
TEST(Target, ShareTarget) {
    const U256 network = U256(0x7ffff) << 200;
    struct Case {
        std::optional<std::uint64_t> difficulty;
        U256 expected;
    };
    // With difficulty ~0ULL the quotient is about 2^192, below the network's roughly 2^219, so the
    // network target wins.
    const Case cases[] = {
        {std::nullopt, network},
        {0, network},
        {1, U256::MAX},
        {10000, U256::MAX / U256(10000)},
        {~0ULL, network},  // the quotient falls below the network target
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.difficulty ? fmt::format("difficulty {}", *c.difficulty) : "no difficulty");
        EXPECT_EQ(share_target(network, c.difficulty), c.expected);
    }
    // Equal quotient and network target: the value itself.
    const U256 quotient = U256::MAX / U256(10000);
    // When the quotient equals the network target, that value is returned.
    EXPECT_EQ(share_target(quotient, 10000), quotient);
}

// The stratum form is the top 64-bit word of the target written as eight little-endian hex bytes,
// so a top word of 1 prints as 0100000000000000.
TEST(Target, StratumForm) {
    EXPECT_EQ(*stratum_target(share_target(U256(1), 10000)), "cb10c7bab88d0600");
    EXPECT_EQ(*stratum_target(share_target(U256(1), 1)), "ffffffffffffffff");
    EXPECT_EQ(*stratum_target(U256(0, 0, 0, 1)), "0100000000000000");
    // With a top word of zero the target is below 2^192 and has no stratum form.
    const U256 below = U256(~0ULL, ~0ULL, ~0ULL, 0);
    ASSERT_FALSE(stratum_target(below).has_value());
    EXPECT_EQ(stratum_target(below).error(), BitsError(BitsError::NoStratumForm{below}));
}

// meets_target reads the hash as a little-endian 256-bit number and passes when it is at most the
// target.
TEST(Target, MeetsTargetReadsLittleEndianAndPassesEquality) {
    const U256 target(0x1122334455667788, 0, 0, 0x0000ffff00000000);
    Bytes32 equal = target.to_le_bytes();
    EXPECT_TRUE(meets_target(equal, target));

    Bytes32 one_above = equal;
    // Byte 0 holds the target's low byte 0x88, so 0x89 is one above the target.
    one_above[0] = 0x89;  // least significant byte first
    EXPECT_FALSE(meets_target(one_above, target));

    Bytes32 one_below = equal;
    one_below[0] = 0x87;
    EXPECT_TRUE(meets_target(one_below, target));

    // The same bytes read big-endian would be tiny; little-endian they are far above.
    Bytes32 top_byte{};
    top_byte[31] = 0x01;
    // Byte 31 is the most significant, so this hash is 2^248, above the target.
    EXPECT_FALSE(meets_target(top_byte, target));
    // A zero hash meets a zero target because equality passes.
    EXPECT_TRUE(meets_target(Bytes32{}, U256()));
}

}  // namespace
}  // namespace qb
