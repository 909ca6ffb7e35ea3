// Template validation in its order, the algorithm, its notes and TemplateError texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "job/algorithm.h"
#include "job/header.h"
#include "job/validate.h"
#include "log/log.h"
#include "sample_template.h"

namespace qb {
namespace {

using testing::filled;
using testing::sample_template;

// An absent algo means V1; only exact, case-sensitive matches are accepted, and anything else is
// an error that keeps the raw string.
TEST(Algorithm, FromTheTemplate) {
    struct Case {
        std::optional<std::string> algo;
        std::optional<Algorithm> expected;
    };
    const Case cases[] = {
        {std::nullopt, Algorithm::V1}, {"rx/quorlan", Algorithm::V1}, {"rx/quorlan2", Algorithm::V2},
        {"RX/QUORLAN", std::nullopt},  {" rx/quorlan", std::nullopt}, {"rx/quorlan ", std::nullopt},
        {"rx/quorlan22", std::nullopt}, {"", std::nullopt},           {"rx/0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo.value_or("(absent)"));
        BlockTemplate t = sample_template();
        t.algo = c.algo;
        const auto algorithm = template_algorithm(t);
        if (c.expected) {
            ASSERT_TRUE(algorithm.has_value());
            EXPECT_EQ(*algorithm, *c.expected);
        } else {
            ASSERT_FALSE(algorithm.has_value());
            EXPECT_EQ(algorithm.error().algo, *c.algo);
            // validate_template rejects the same unknown algo as an Algo error.
            const auto validated = validate_template(t, Network::Mainnet);
            ASSERT_FALSE(validated.has_value());
            EXPECT_EQ(validated.error(), TemplateError(TemplateError::Algo{*c.algo}));
        }
    }
    // The Algorithm formatter writes only the name and ignores the width spec.
    EXPECT_EQ(fmt::format("{:>20}", Algorithm::V2), "rx/quorlan2");  // width ignored
    EXPECT_EQ(fmt::format("{}", Algorithm::V1), "rx/quorlan");
}

TEST(Validate, AcceptsAConsistentTemplateAndGivesTheNetworkTarget) {
    // Bits 0x1f07ffff is within all three limits, so each network accepts the sample and returns
    // the expanded target.
    for (Network network : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
        SCOPED_TRACE(fmt::format("{}", network));
        const auto target = validate_template(sample_template(), network);
        ASSERT_TRUE(target.has_value()) << target.error().text();
        EXPECT_EQ(*target, U256(0x7ffff) << 224);
    }
    BlockTemplate lone = sample_template(0);
    // With the coinbase as the only leaf, the root is its hash left unhashed, as MerkleShapes
    // shows.
    lone.defaultroots.merkleroot = lone.coinbasetxn.hash;
    EXPECT_TRUE(validate_template(lone, Network::Mainnet).has_value());
}

// Each case breaks every check from its own onwards, so only the check order decides which
// error comes out.
TEST(Validate, ReportsTheFirstFailedCheck) {
    // The checks are listed in the order validate_template runs them.
    enum Check { AlgoCheck, RootCheck, BitsCheck, TargetCheck, TimeCheck, SizeCheck };
    // Breaking every check from first onwards makes all earlier checks pass, so the reported kind
    // shows first runs before every later check.
    auto broken_from = [](Check first) {
        BlockTemplate t = sample_template();
        if (first <= AlgoCheck) t.algo = "rx/quorlan3";
        if (first <= RootCheck) t.defaultroots.merkleroot = filled(0x77);
        // Once the bits are broken, the target is not altered separately; otherwise a doubled
        // target no longer matches the expansion of the bits.
        if (first <= BitsCheck) t.bits = 0x20800000;
        else if (first <= TargetCheck) t.target = t.target << 1;
        if (first <= TimeCheck) t.mintime = t.maxtime + 1;
        // A 10-byte limit is below any block, since the header and zero byte alone take 141 bytes.
        if (first <= SizeCheck) t.sizelimit = 10;
        return t;
    };
    auto is_kind = [](Check check, const TemplateError& e) {
        switch (check) {
            case AlgoCheck: return e.is<TemplateError::Algo>();
            case RootCheck: return e.is<TemplateError::MerkleRoot>();
            case BitsCheck: return e.is<TemplateError::Bits>();
            case TargetCheck: return e.is<TemplateError::Target>();
            case TimeCheck: return e.is<TemplateError::TimeRange>();
            case SizeCheck: return e.is<TemplateError::TooLarge>();
        }
        // Only reached for a value outside the enum.
        return false;
    };
    for (Check check : {AlgoCheck, RootCheck, BitsCheck, TargetCheck, TimeCheck, SizeCheck}) {
        SCOPED_TRACE(static_cast<int>(check));
        const auto result = validate_template(broken_from(check), Network::Mainnet);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(is_kind(check, result.error())) << result.error().text();
    }
}

TEST(Validate, ErrorsCarryTheirFacts) {
    BlockTemplate t = sample_template();
    const Bytes32 computed = t.defaultroots.merkleroot;
    t.defaultroots.merkleroot = filled(0x77);
    EXPECT_EQ(validate_template(t, Network::Mainnet).error(),
              TemplateError(TemplateError::MerkleRoot{hash_hex(filled(0x77)), hash_hex(computed)}));

    t = sample_template();
    // 0x207fffff is the Regtest limit but above Mainnet's, and the BitsError converts straight
    // into a TemplateError.
    t.bits = 0x207fffff;
    EXPECT_EQ(validate_template(t, Network::Mainnet).error(),
              TemplateError(BitsError::AbovePowLimit{0x207fffff}));

    t = sample_template();
    t.target = U256(1);
    EXPECT_EQ(validate_template(t, Network::Mainnet).error(),
              TemplateError(TemplateError::Target{0x1f07ffff, U256(1), U256(0x7ffff) << 224}));
}

TEST(Validate, BoundariesThatPass) {
    BlockTemplate t = sample_template();
    // Equal mintime and maxtime are accepted.
    t.mintime = t.maxtime;
    EXPECT_TRUE(validate_template(t, Network::Mainnet).has_value());

    t = sample_template();
    const std::uint64_t size = block_size(t);
    // A limit equal to the block size passes; one byte less fails with TooLarge holding the size
    // and the limit.
    t.sizelimit = size;
    EXPECT_TRUE(validate_template(t, Network::Mainnet).has_value());
    t.sizelimit = size - 1;
    EXPECT_EQ(validate_template(t, Network::Mainnet).error(),
              TemplateError(TemplateError::TooLarge{size, size - 1}));
}

TEST(TemplateError, Texts) {
    const std::pair<TemplateError, std::string_view> cases[] = {
        {TemplateError::MerkleRoot{std::string(64, 'a'), std::string(64, 'b')},
         "the template's merkle root aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa is not the "
         "root bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb of its own transaction hashes"},
        {TemplateError::Target{0x1f07ffff, U256(1), U256(0x7ffff) << 224},
         "the template's target 0x1 is not nBits 0x1f07ffff, which expands to "
         "0x7ffff00000000000000000000000000000000000000000000000000000000"},
        {TemplateError::Bits{BitsError::SignBit{0x00800000}}, "the template's nBits is invalid: nBits 0x00800000 has bit 23 set"},
        {TemplateError::TimeRange{7, 6}, "the template's mintime 7 is after its maxtime 6"},
        {TemplateError::NonceSlot{"000000ff"}, "job blob bytes 108..112 are 000000ff, which must be zero"},
        {TemplateError::Algo{"RX/quorlan"},
         "the template's algo RX/quorlan is not rx/quorlan or rx/quorlan2: update the bridge"},
        {TemplateError::TooLarge{2000001, 2000000},
         "the assembled block is 2000001 bytes, over the template's limit of 2000000"},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error.text(), text);
        // Formatting with fmt gives the same text as text().
        EXPECT_EQ(fmt::format("{}", error), text);
    }
}

// The fixture sends log lines at trace level into lines for each test.
class NoteAlgorithm : public ::testing::Test {
protected:
    void SetUp() override {
        log::install(log::Settings{.filter = *log::parse_filter("trace"),
                                   .color = false,
                                   .sink = [this](std::string_view line) { lines.emplace_back(line); }});
    }
    // TearDown turns logging off and clears the sink, which captures this, so later logging does
    // not reach a destroyed fixture.
    void TearDown() override { log::install(log::Settings{.filter = *log::parse_filter("off"), .color = false, .sink = {}}); }

    // previous is the algorithm of the prior template; the call returns only the lines logged by
    // this one note_algorithm call.
    std::vector<std::string> note(std::optional<std::string> algo, std::optional<Algorithm> previous) {
        lines.clear();
        BlockTemplate t = sample_template();
        t.algo = std::move(algo);
        note_algorithm(t, previous);
        return lines;
    }

    std::vector<std::string> lines;
};

TEST_F(NoteAlgorithm, EventsByPreviousAlgorithm) {
    const std::string missing =
        "the node's template has no algo field, so the node predates NU2: serving rx/quorlan. Update "
        "quorland before NU2, or it stops following the network there";
    struct Case {
        std::optional<std::string> algo;
        std::optional<Algorithm> previous;
        std::string expected;  // a line fragment, empty for silence
    };
    // A missing algo warns unless the previous algorithm was already V1; a first known algo or a
    // change logs INFO; the same algo again and an unknown algo are silent.
    const Case cases[] = {
        {std::nullopt, std::nullopt, " WARN quorlan_bridge: " + missing + " height=5000"},
        {std::nullopt, Algorithm::V2, " WARN quorlan_bridge: " + missing + " height=5000"},
        {std::nullopt, Algorithm::V1, ""},
        {"rx/quorlan2", std::nullopt, " INFO quorlan_bridge: proof-of-work algorithm height=5000 algorithm=rx/quorlan2"},
        {"rx/quorlan", Algorithm::V1, ""},
        {"rx/quorlan2", Algorithm::V2, ""},
        {"rx/quorlan2", Algorithm::V1,
         " INFO quorlan_bridge: the node's proof-of-work algorithm changed: new jobs are rx/quorlan2 height=5000 "
         "algorithm=rx/quorlan2"},
        {"rx/quorlan", Algorithm::V2,
         " INFO quorlan_bridge: the node's proof-of-work algorithm changed: new jobs are rx/quorlan height=5000 "
         "algorithm=rx/quorlan"},
        {"rx/other", std::nullopt, ""},
        {"rx/other", Algorithm::V1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} after {}", c.algo.value_or("(absent)"),
                                 c.previous ? fmt::format("{}", *c.previous) : "none"));
        const auto logged = note(c.algo, c.previous);
        if (c.expected.empty()) {
            // The streamed line is built only when the expectation fails, and logged is then
            // non-empty.
            EXPECT_TRUE(logged.empty()) << logged.front();
        } else {
            ASSERT_EQ(logged.size(), 1u);
            // The expected text is a fragment because each logged line carries text before the
            // level.
            EXPECT_NE(logged[0].find(c.expected), std::string::npos) << logged[0];
        }
    }
}

}  // namespace
}  // namespace qb
