/*
 * Checks Blake2b against digests precomputed over a fixed byte pattern. It covers one-shot and
 * streaming hashing in many chunk sizes, keyed mode, and argument errors that must return -1 and
 * leave the output untouched. It also covers the rule that a full last block waits for
 * blake2b_end, and the variable-length blake2b_long. Streaming is one blake2b_begin, any number of
 * blake2b_add calls, then one blake2b_end; after end, or after a failed begin, the state refuses
 * further calls.
 */
#include "randomx/blake2b.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include "base/hex.h"

namespace randomx {
namespace {

// Byte i of every test input; the expected digests below were computed with Python's
// hashlib.blake2b over the same bytes.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    // 131 is odd, so the first 256 pattern bytes are all distinct; the sequence repeats every 256
    // bytes.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

struct PlainCase {
    std::size_t input_length;
    std::size_t output_length;
    std::string_view digest;
};

// Input lengths sit around the 128-byte block size (127, 128, 129, 255, 256), plus empty and 1000.
// Each comes with output lengths of 1, 32 and 64, the smallest, a common and the largest.
constexpr PlainCase PLAIN_CASES[] = {
    {0, 1, "2e"},
    {0, 32, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
    {0, 64, "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
    {1, 1, "1c"},
    {1, 32, "873e4fe9e41e924911bba3ec53ff4782efc8c0f244fb75c879f8a4328d0142ca"},
    {1, 64, "dc19b62fbd4e480a12134892649b0c86c21540830bf61aa81e7e13868e7d23ed78ed66b94f6ea8bb779261b98782745fc85ad1dfe9b07859ed77c28b94eaac85"},
    {127, 1, "e2"},
    {127, 32, "4a93be37d3af03b9b7210a679fd9ebecd7b4acbd94d63dce25b42da6883ae32f"},
    {127, 64, "268e9a47c6ee56ed1dadae405cad65db074a679b4315f076e354ade2177f1843fdf1107ebf87656f37476e1f789a409e410210d8b3469712acf015a1aa412ca9"},
    {128, 1, "76"},
    {128, 32, "c945e7bf8641fd725826599b1b32c14553d474798f7d07072c1dacca292464a4"},
    {128, 64, "69e9db741a1bf458a0582e23f62f425a37e846068dda8435d64777ac58887739c44cfccd822d31252f60fb599dbcbb3a0b4fd5522076de3a41c2f3213bd91cab"},
    {129, 1, "10"},
    {129, 32, "67e9bafa1f1d736a9d5cee5a9aabd6634a323bab977dc8e40fec2bda7b7b7b61"},
    {129, 64, "e0591f9d982b6152006483da3ed0159f186af356c00cad862b96d7338ad641db6832e0c0d4a41562a5c32b6629cae2a1679b7184e0563ab6a1305343dc30c98a"},
    {255, 1, "b6"},
    {255, 32, "ccbf53d2bf849ea0558ec7821ad2f4fe9364231a27f32c5eeda21c25fbb6dd31"},
    {255, 64, "e36e78f03e1e7ea3dc31c5e12337afde4241685c0832666ca34274cecb2e673bf60ed03c751c1af4a4fd209daccd0482f4ced830bf4a60597817b10b91214b84"},
    {256, 1, "f0"},
    {256, 32, "abebbd91f14ecf1d601a9e9be2c2be68c0e1d42ed52fb6c0cf8cad221bfda721"},
    {256, 64, "2788dc1d1508966c6c38cdab46e7c9121f90ec049e8fbf7bcb4afb2aefb888fef99b9cb521f9cc2fa926520773ae6e3a2c0d978a6625705f9b88655269dd4cb3"},
    {1000, 1, "e8"},
    {1000, 32, "109d4c66307a14be694feb326a7b83e35c22e0efbfe4a8ebb6360c6eca00b09e"},
    {1000, 64, "1e24e9301b719e13b71bc5e3e033a8f121c57c714216b4ba7e18169cc30d96828844725b4765cadea2e2a0a892154342d30899e7f054659139622602e78bb83a"},
};

TEST(Blake2b, OneShotMatchesHashlibForEveryLengthAndOutputSize) {
    for (const auto& c : PLAIN_CASES) {
        SCOPED_TRACE(testing::Message() << "input " << c.input_length << " output " << c.output_length);
        const auto input = pattern(c.input_length);
        std::uint8_t out[64];
        // out holds 64 bytes, the largest allowed output; only the first output_length bytes are
        // compared.
        ASSERT_EQ(blake2b_hash(out, c.output_length, input.data(), input.size()), 0);
        EXPECT_EQ(qb::bytes_hex({out, c.output_length}), c.digest);
    }
}

// Chunk sizes that put block boundaries inside, at the end of and across calls.
constexpr std::size_t CHUNKINGS[] = {1, 7, 127, 128, 129, 200, 1000};

TEST(Blake2b, StreamingInAnyChunkingMatchesOneShot) {
    for (const auto& c : PLAIN_CASES) {
        const auto input = pattern(c.input_length);
        for (std::size_t chunk : CHUNKINGS) {
            SCOPED_TRACE(testing::Message() << "input " << c.input_length << " output "
                                            << c.output_length << " chunk " << chunk);
            Blake2bState state;
            ASSERT_EQ(blake2b_begin(&state, c.output_length), 0);
            for (std::size_t offset = 0; offset < input.size(); offset += chunk) {
                // The last chunk is cut to what remains; 1000 bytes in chunks of 129 end with 1000
                // - 7 x 129 = 97.
                const std::size_t n = std::min(chunk, input.size() - offset);
                ASSERT_EQ(blake2b_add(&state, input.data() + offset, n), 0);
            }
            std::uint8_t out[64];
            // The buffer size of 64 may exceed the output length fixed at begin; only that output
            // length is written.
            ASSERT_EQ(blake2b_end(&state, out, sizeof(out)), 0);
            EXPECT_EQ(qb::bytes_hex({out, c.output_length}), c.digest);
        }
    }
}

struct KeyedCase {
    std::size_t input_length;
    std::size_t key_length;
    std::size_t output_length;
    std::string_view digest;
};

constexpr KeyedCase KEYED_CASES[] = {
    {0, 1, 64, "af79be71672085c0fc24a9b1b41b255809a04a95b976c379c5dd5b0596a45609dc9b60ba15bef738975ef48214180b7934cd2dd9fdda8e772ce04e360d39507f"},
    {3, 64, 64, "529d2411ac900d8d6d25cd196f5abf4d4df9951cec3ddc28c6926a09528aebb3cf3215d3a951004efdd47578ddd82f8e2f871c509d8961c1323c4298763a9735"},
    {128, 32, 32, "184799930e797a24b72e457917fb43344ad01b843f96d512c599a3c8ae2b259c"},
    {200, 16, 48, "08a3951dd04bc7280ca96c36a0a8855d3ee9ad034f744a7c18940f065d81f95bccec1152ced3f0fc4e6bf2ae470dcb71"},
};

TEST(Blake2b, KeyedModeMatchesHashlib) {
    for (const auto& c : KEYED_CASES) {
        SCOPED_TRACE(testing::Message() << "input " << c.input_length << " key " << c.key_length);
        const auto input = pattern(c.input_length);
        std::vector<std::uint8_t> key(c.key_length);
        // Key bytes 0xa0, 0xa1 and onward, the same bytes the expected digests were computed with.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
        std::uint8_t out[64];
        ASSERT_EQ(blake2b_hash(out, c.output_length, input.data(), input.size(), key.data(), key.size()), 0);
        EXPECT_EQ(qb::bytes_hex({out, c.output_length}), c.digest);
    }
}

TEST(Blake2b, BadArgumentsReturnMinusOneAndWriteNothing) {
    const std::uint8_t input[4] = {1, 2, 3, 4};
    // 65 bytes, one past the 64-byte key limit.
    const std::uint8_t key[65] = {};
    struct Case {
        const char* what;
        bool null_out;
        std::size_t output_length;
        const void* in;
        std::size_t input_length;
        const void* key;
        std::size_t key_length;
    };
    // Each case breaks one argument: an output length outside 1 to 64, a null output, a null input
    // or key with a non-zero length, or a key longer than 64 bytes.
    const Case cases[] = {
        {"output length 0", false, 0, input, 4, nullptr, 0},
        {"output length 65", false, 65, input, 4, nullptr, 0},
        {"no output buffer", true, 32, input, 4, nullptr, 0},
        {"no input with a length", false, 32, nullptr, 4, nullptr, 0},
        {"key of 65 bytes", false, 32, input, 4, key, 65},
        {"no key with a length", false, 32, input, 4, nullptr, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 80 bytes, more than any output length tried, so a stray write anywhere shows as a
        // changed 0xAA.
        std::array<std::uint8_t, 80> out;
        out.fill(0xAA);
        EXPECT_EQ(blake2b_hash(c.null_out ? nullptr : out.data(), c.output_length, c.in,
                               c.input_length, c.key, c.key_length),
                  -1);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAA; }));
    }
}

TEST(Blake2b, AbsentInputOfLengthZeroHashesTheEmptyString) {
    std::uint8_t out[64];
    ASSERT_EQ(blake2b_hash(out, 64, nullptr, 0), 0);
    // PLAIN_CASES[2] is the empty input at 64 bytes.
    EXPECT_EQ(qb::bytes_hex({out, 64}), PLAIN_CASES[2].digest);
}

TEST(Blake2b, FailedStartMarksTheStateFinished) {
    for (std::size_t length : {std::size_t{0}, std::size_t{65}}) {
        SCOPED_TRACE(length);
        Blake2bState state;
        EXPECT_EQ(blake2b_begin(&state, length), -1);
        // An all-ones f[0] is the final-block flag, so a failed begin leaves the state looking
        // already finished and the later add and end calls fail.
        EXPECT_EQ(state.f[0], ~0ULL);
        const std::uint8_t byte = 1;
        EXPECT_EQ(blake2b_add(&state, &byte, 1), -1);
        std::uint8_t out[64];
        EXPECT_EQ(blake2b_end(&state, out, sizeof(out)), -1);
    }
}

TEST(Blake2b, StreamingArgumentErrors) {
    Blake2bState state;
    ASSERT_EQ(blake2b_begin(&state, 32), 0);
    const std::uint8_t byte = 1;
    EXPECT_EQ(blake2b_add(nullptr, &byte, 1), -1);
    EXPECT_EQ(blake2b_add(&state, nullptr, 1), -1);
    EXPECT_EQ(blake2b_add(nullptr, nullptr, 0), 0);  // zero bytes return at once

    std::array<std::uint8_t, 64> out;
    out.fill(0xAA);
    EXPECT_EQ(blake2b_end(&state, out.data(), 31), -1);  // shorter than the output length
    EXPECT_EQ(blake2b_end(&state, nullptr, 32), -1);
    EXPECT_EQ(blake2b_end(nullptr, out.data(), 32), -1);
    // None of the refused end calls wrote into out.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xAA; }));

    // A 64-byte buffer is accepted for a 32-byte state; PLAIN_CASES[1] is the empty input at 32
    // bytes.
    ASSERT_EQ(blake2b_end(&state, out.data(), 64), 0);
    EXPECT_EQ(qb::bytes_hex({out.data(), 32}), PLAIN_CASES[1].digest);
    EXPECT_EQ(out[32], 0xAA);  // exactly the state's output length is written
    EXPECT_EQ(blake2b_end(&state, out.data(), 64), -1);  // finished
    EXPECT_EQ(blake2b_add(&state, &byte, 1), -1);
}

TEST(Blake2b, AFullLastBlockIsCompressedOnlyByEnd) {
    const auto input = pattern(128);
    Blake2bState state;
    ASSERT_EQ(blake2b_begin(&state, 64), 0);
    ASSERT_EQ(blake2b_add(&state, input.data(), input.size()), 0);
    // A full block is held but not yet compressed: buflen is 128 and the byte counter t[0] is
    // still 0, because only the last block may carry the final flag and more input could still
    // follow.
    EXPECT_EQ(state.buflen, 128u);
    EXPECT_EQ(state.t[0], 0u);

    const Blake2bState before = state;
    // A zero-length add must not trigger that pending compression.
    ASSERT_EQ(blake2b_add(&state, input.data(), 0), 0);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof(state)), 0);

    std::uint8_t out[64];
    ASSERT_EQ(blake2b_end(&state, out, sizeof(out)), 0);
    // end compresses the held block as the last one: the counter reaches 128, f[0] is set, and
    // f[1] stays clear.
    EXPECT_EQ(state.t[0], 128u);
    EXPECT_EQ(state.t[1], 0u);
    EXPECT_EQ(state.f[0], ~0ULL);
    EXPECT_EQ(state.f[1], 0u);
    // PLAIN_CASES[11] is 128 bytes at 64.
    EXPECT_EQ(qb::bytes_hex({out, 64}), PLAIN_CASES[11].digest);
}

struct LongCase {
    std::size_t output_length;
    std::string_view digest_of_output;  // Blake2b-512 of the whole output
};

// From a Python H' written from RFC 9106 over hashlib.blake2b, input pattern(72).
constexpr LongCase LONG_CASES[] = {
    {1, "ca6914d2e33b83f2b2c66e4e625bc1d08674fae605008a215165d3c3a997d7d92945905207a539a7327be0f2728fa9aee005da9641407e5f3e4ef55b446b470a"},
    {32, "2bb2e3e449005f09d031a45e51236ca1e02a5ca0898956a44bb4bbfc87eb49eb9cd36ab7d6469c3ebda4d6e28829268b5c0fe847a0c8a2885f38921c59ba5b74"},
    {64, "35238a555c71ad019a304c82aadb57710da10e1a796e68c50c90725157ff930f544461cc27b74ee749b2114ba594fc4df1a1610ae8affdcabd9d429bf054ac51"},
    {65, "9334e3cc22ae0968fb9a8e3fbfb106f6c73374a4232417bd6616c6a47fcdf9e96364397bfbe0488ef4d498f90209453afe8311ac54e7bc444a64e7d2316422ec"},
    {96, "61268a7eef72c527ae8a9960b0d2eca78205de07f4398d6115aace2f286de927da22cb697a165e58104e630f55d76b5883d4f152767a50e2909b72e715dc42c3"},
    {97, "4216c6e01a56a6a75cda889be4e8053a54bb6d22588bee4569bbcb11085ff128cc44b8100dd3b0305e1e495fe9be5524460e45401864239d096a85149b067776"},
    {1024, "fe0c1e673c5e412f3176f8e888e1703f1f8d2b887c60bd40d5c999a4c37e5e1244662ff966c10d62b4da2814c3dbf1cecfed5a009416c22219fff853e1f62ebd"},
};

TEST(Blake2bLong, MatchesAnIndependentHPrime) {
    const auto input = pattern(72);
    // Lengths up to 64 take one hash. Beyond that, H' keeps 32 bytes of each chained digest and
    // ends with a whole one: 65 gives 32 + 33 bytes, 96 gives 32 + 64, and 97 gives 32 + 32 + 33.
    for (const auto& c : LONG_CASES) {
        SCOPED_TRACE(c.output_length);
        // One extra 0xAA byte past the output reveals any write beyond the requested length.
        std::vector<std::uint8_t> out(c.output_length + 1, 0xAA);
        ASSERT_EQ(blake2b_long(out.data(), c.output_length, input.data(), input.size()), 0);
        EXPECT_EQ(out.back(), 0xAA);
        std::uint8_t digest[64];
        // Comparing a Blake2b-512 of the output keeps even the 1024-byte case's expected value
        // short.
        blake2b_hash(digest, 64, out.data(), c.output_length);
        EXPECT_EQ(qb::bytes_hex({digest, 64}), c.digest_of_output);
    }
}

TEST(Blake2bLong, SixtyFourBytesAreOneBlake2bOfTheLengthAndInput) {
    const auto input = pattern(72);
    // LE32(64): the output length comes before the input.
    std::vector<std::uint8_t> prefixed = {64, 0, 0, 0};
    prefixed.insert(prefixed.end(), input.begin(), input.end());
    std::uint8_t expected[64], out[64];
    blake2b_hash(expected, 64, prefixed.data(), prefixed.size());
    ASSERT_EQ(blake2b_long(out, 64, input.data(), input.size()), 0);
    EXPECT_EQ(qb::bytes_hex({out, 64}), qb::bytes_hex({expected, 64}));
}

TEST(Blake2bLong, ChainsThirtyTwoBytesAtATimeAndEndsWithAWholeDigest) {
    const auto input = pattern(72);
    std::vector<std::uint8_t> prefixed = {0, 4, 0, 0};  // LE32(1024)
    prefixed.insert(prefixed.end(), input.begin(), input.end());
    std::uint8_t v[64];
    blake2b_hash(v, 64, prefixed.data(), prefixed.size());
    std::vector<std::uint8_t> expected(v, v + 32);
    // 1024 / 32 - 2 = 30 chained digests give 32 bytes each (the first plus 29 more), and a final
    // whole 64-byte digest makes 30 x 32 + 64 = 1024.
    for (int middle = 0; middle < 29; ++middle) {
        // Each step hashes the whole previous 64-byte digest, not just the 32 bytes kept from it.
        blake2b_hash(v, 64, v, 64);
        expected.insert(expected.end(), v, v + 32);
    }
    blake2b_hash(v, 64, v, 64);
    expected.insert(expected.end(), v, v + 64);
    ASSERT_EQ(expected.size(), 1024u);

    std::vector<std::uint8_t> out(1024);
    ASSERT_EQ(blake2b_long(out.data(), out.size(), input.data(), input.size()), 0);
    EXPECT_EQ(out, expected);
}

TEST(Blake2bLong, RejectsLengthsBeyondThirtyTwoBits) {
    std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // 2^32 doesn't fit the 32-bit length prefix, and 0 is refused too; neither call writes to out.
    EXPECT_LT(blake2b_long(out, 0x100000000ULL, "x", 1), 0);
    EXPECT_LT(blake2b_long(out, 0, "x", 1), 0);
    EXPECT_EQ(out[0], 0xAA);
}

}  // namespace
}  // namespace randomx
