// The header blob, double SHA-256, merkle root, block bytes and hash display order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "job/header.h"
#include "sample_template.h"

namespace qb {
namespace {

using testing::filled;
using testing::sample_template;

// "-" stands for no bytes in the vector files.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    // The vector files write "-" for an empty byte string, so it maps to an empty vector here;
    // anything else is decoded as hex.
    if (hex == "-") return {};
    return hex_bytes(hex).value();
}

// Copies the decoded bytes into the front of a zeroed 32-byte array, so leaves are expected to
// decode to exactly 32 bytes; a shorter input would leave its tail zero.
Bytes32 to_bytes32(const std::string& hex) {
    const auto bytes = from_hex(hex);
    Bytes32 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Assembles four blob bytes lowest first, so the bytes 04 00 00 20 read back as 0x20000004.
std::uint32_t read_u32_le(const HeaderBlob& blob, std::size_t offset) {
    return std::uint32_t{blob.bytes[offset]} | std::uint32_t{blob.bytes[offset + 1]} << 8 |
           std::uint32_t{blob.bytes[offset + 2]} << 16 | std::uint32_t{blob.bytes[offset + 3]} << 24;
}

// Gives the tail the distinct non-zero bytes e0, e1, e2, … so its copy at offset 112 is easy to
// spot and cannot be confused with the zeroed nonce slot.
NonceTail sample_tail() {
    NonceTail tail{};
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(0xe0 + i);
    return tail;
}

// The layout under test is version at 0, previous hash at 4, merkle root at 36, commitments hash
// at 68, time at 100, bits at 104, nonce at 108 and the nonce tail from 112 up to the 140-byte
// end.
TEST(HeaderBlob, FieldsAtTheirOffsets) {
    const BlockTemplate t = sample_template();
    const auto blob = header_blob(t, sample_tail());
    ASSERT_TRUE(blob.has_value());
    const auto& b = blob->bytes;
    EXPECT_EQ(read_u32_le(*blob, 0), 0x20000004u);
    EXPECT_EQ(b[0], 0x04);  // little-endian
    EXPECT_TRUE(std::equal(t.previousblockhash.begin(), t.previousblockhash.end(), b.begin() + 4));
    EXPECT_TRUE(std::equal(t.defaultroots.merkleroot.begin(), t.defaultroots.merkleroot.end(), b.begin() + 36));
    EXPECT_TRUE(std::equal(t.blockcommitmentshash.begin(), t.blockcommitmentshash.end(), b.begin() + 68));
    // The sample's curtime 1500 already lies inside 1000..2000, so it is written unchanged.
    EXPECT_EQ(read_u32_le(*blob, 100), 1500u);
    EXPECT_EQ(read_u32_le(*blob, 104), 0x1f07ffffu);
    // Bits 0x1f07ffff are stored as ff ff 07 1f; checking the first and last byte pins the byte
    // order.
    EXPECT_EQ(b[104], 0xff);
    EXPECT_EQ(b[107], 0x1f);
    // The nonce slot stays zero whatever tail is passed in.
    EXPECT_EQ(read_u32_le(*blob, 108), 0u);
    const NonceTail tail = sample_tail();
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), b.begin() + 112));
    EXPECT_EQ(b.size(), 140u);
}

TEST(HeaderBlob, TimeIsClampedIntoTheTemplateRange) {
    struct Case {
        std::uint32_t mintime, curtime, maxtime, expected;
    };
    // Each row is mintime, curtime, maxtime and the expected time: 999 rises to 1000, 2001 falls
    // to 2000, an equal min and max forces that value, and the last row covers the whole u32
    // range.
    constexpr Case cases[] = {
        {1000, 1500, 2000, 1500}, {1000, 999, 2000, 1000}, {1000, 2001, 2000, 2000},
        {1000, 0, 1000, 1000},    {1000, 5000, 1000, 1000}, {0, 0xffffffff, 0xffffffff, 0xffffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} <= {} <= {}", c.mintime, c.curtime, c.maxtime));
        BlockTemplate t = sample_template();
        t.mintime = c.mintime;
        t.curtime = c.curtime;
        t.maxtime = c.maxtime;
        const auto blob = header_blob(t, NonceTail{});
        ASSERT_TRUE(blob.has_value());
        EXPECT_EQ(read_u32_le(*blob, HeaderBlob::TIME), c.expected);
    }
}

// A mintime after maxtime is reported as an error, not clamped, and the error keeps both values
// for its text.
TEST(HeaderBlob, InvertedTimeRangeIsRefused) {
    BlockTemplate t = sample_template();
    t.mintime = 2001;
    t.maxtime = 2000;
    const auto blob = header_blob(t, NonceTail{});
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error(), TemplateError(TemplateError::TimeRange{2001, 2000}));
    EXPECT_EQ(blob.error().text(), "the template's mintime 2001 is after its maxtime 2000");
}

TEST(HeaderBlob, NonceSlotMustBeZeroWhateverTheTail) {
    const HeaderBlob clean = *header_blob(sample_template(), sample_tail());
    // A blob whose bytes 108..111 are all zero comes back from check_nonce_slot unchanged.
    EXPECT_EQ(check_nonce_slot(clean), clean);
    for (std::size_t offset = HeaderBlob::NONCE; offset < HeaderBlob::NONCE + 4; ++offset) {
        SCOPED_TRACE(offset);
        HeaderBlob dirty = clean;
        // A single non-zero byte anywhere in the four-byte slot is enough to fail.
        dirty.bytes[offset] = 0x01;
        ASSERT_FALSE(check_nonce_slot(dirty).has_value());
    }
    HeaderBlob dirty = clean;
    // set_nonce writes little-endian, so 0x04030201 puts 01 at byte 108, and the error shows the
    // slot in blob order as 01020304.
    dirty.set_nonce(0x04030201);
    EXPECT_EQ(dirty.bytes[108], 0x01);
    EXPECT_EQ(check_nonce_slot(dirty).error(), TemplateError(TemplateError::NonceSlot{"01020304"}));
    EXPECT_EQ(check_nonce_slot(dirty).error().text(), "job blob bytes 108..112 are 01020304, which must be zero");
}

// hashlib computed the expected values (fixtures/make_hash_vectors.py).
TEST(Hashes, MatchTheIndependentVectors) {
    // QB_SOURCE_DIR points the test at the source tree; each line of the file is a kind, an input
    // and the expected hex, separated by whitespace.
    std::ifstream file(QB_SOURCE_DIR "/tests/unit/job/fixtures/hash_vectors.txt");
    ASSERT_TRUE(file.is_open());
    std::string kind, input, expected;
    int sha_lines = 0, merkle_lines = 0;
    // Reading stops at the end of the file or at the first line that does not split into three
    // fields.
    while (file >> kind >> input >> expected) {
        SCOPED_TRACE(kind + " " + input.substr(0, 80));
        if (kind == "sha256d") {
            EXPECT_EQ(bytes_hex(sha256d(from_hex(input))), expected);
            ++sha_lines;
        } else {
            // A merkle input is a comma-separated list of 32-byte hex leaves, or "-" for an empty
            // list.
            std::vector<Bytes32> leaves;
            if (input != "-") {
                std::stringstream list(input);
                for (std::string leaf; std::getline(list, leaf, ',');) leaves.push_back(to_bytes32(leaf));
            }
            EXPECT_EQ(bytes_hex(merkle_root(leaves)), expected);
            ++merkle_lines;
        }
    }
    // The minimum counts make a missing, empty or truncated vector file fail instead of passing
    // with nothing checked.
    EXPECT_GE(sha_lines, 4);
    EXPECT_GE(merkle_lines, 9);
}

TEST(Hashes, MerkleShapes) {
    // filled(n) gives bytes n, n+1, …, so a, b and c are distinct leaves.
    const Bytes32 a = filled(1), b = filled(2), c = filled(3);
    // An empty list gives the all-zero root.
    EXPECT_EQ(merkle_root({}), Bytes32{});
    const Bytes32 one[] = {a};
    EXPECT_EQ(merkle_root(one), a);  // unhashed
    // A node is the double SHA-256 of its left child followed by its right child, 64 bytes in all.
    auto pair_hash = [](const Bytes32& l, const Bytes32& r) {
        std::array<std::uint8_t, 64> joined{};
        std::copy(l.begin(), l.end(), joined.begin());
        std::copy(r.begin(), r.end(), joined.begin() + 32);
        return sha256d(joined);
    };
    const Bytes32 two[] = {a, b};
    EXPECT_EQ(merkle_root(two), pair_hash(a, b));
    const Bytes32 three[] = {a, b, c};
    // With an odd count the last node pairs with itself, so three leaves give H(H(a,b), H(c,c)).
    EXPECT_EQ(merkle_root(three), pair_hash(pair_hash(a, b), pair_hash(c, c)));
}

// block_hash covers 141 bytes, the 140-byte blob plus a trailing zero, and that zero is the byte
// assemble_block writes at offset 140.
TEST(Hashes, BlockHashIncludesTheZeroByte) {
    const HeaderBlob blob = *header_blob(sample_template(), sample_tail());
    std::vector<std::uint8_t> first_141(blob.bytes.begin(), blob.bytes.end());
    first_141.push_back(0);
    EXPECT_EQ(block_hash(blob), sha256d(first_141));
    EXPECT_NE(block_hash(blob), sha256d(blob.bytes));
    const auto block = assemble_block(blob, sample_template());
    EXPECT_EQ(block_hash(blob), sha256d(std::span(block).first(141)));
}

// hash_hex prints the bytes last to first, so byte 31 (ff) comes first and byte 0 (01) comes last.
TEST(Hashes, DisplayOrderReversesTheBytes) {
    Bytes32 hash{};
    hash[0] = 0x01;
    hash[1] = 0x02;
    hash[30] = 0xfe;
    hash[31] = 0xff;
    const std::string shown = hash_hex(hash);
    EXPECT_EQ(shown.size(), 64u);
    EXPECT_EQ(shown.substr(0, 4), "fffe");
    EXPECT_EQ(shown.substr(60), "0201");
    EXPECT_EQ(block_hash_hex(hash), shown);
    // Reversing twice gives the original hash back.
    EXPECT_EQ(reverse_hash(reverse_hash(hash)), hash);
    EXPECT_EQ(reverse_hash(hash)[0], 0xff);
}

// A compact size is one byte below 0xfd; otherwise 0xfd, 0xfe or 0xff is followed by the value as
// a little-endian u16, u32 or u64.
TEST(Block, CompactSizeBoundaries) {
    struct Case {
        std::uint64_t count;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {252, {0xfc}},
        {253, {0xfd, 0xfd, 0x00}},
        {0xffff, {0xfd, 0xff, 0xff}},
        {0x10000, {0xfe, 0x00, 0x00, 0x01, 0x00}},
        {0xffffffff, {0xfe, 0xff, 0xff, 0xff, 0xff}},
        {0x100000000, {0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {~0ULL, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The leading 0xaa shows that write_compact_size appends to the vector and leaves earlier
        // bytes in place.
        std::vector<std::uint8_t> out{0xaa};
        write_compact_size(out, c.count);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.bytes);
        // compact_size_length has to agree with what is written, because block_size depends on it.
        EXPECT_EQ(compact_size_length(c.count), c.bytes.size());
    }
}

// The expected block is the blob, a zero byte, the transaction count as a compact size, the
// coinbase data and then each transaction's data in template order.
TEST(Block, LayoutAndSize) {
    const BlockTemplate t = sample_template();
    const HeaderBlob blob = *header_blob(t, sample_tail());
    const auto block = assemble_block(blob, t);
    std::vector<std::uint8_t> expected(blob.bytes.begin(), blob.bytes.end());
    expected.push_back(0x00);
    // The count is transactions plus one for the coinbase: 2 + 1 = 3.
    expected.push_back(0x03);  // two transactions and the coinbase
    expected.insert(expected.end(), t.coinbasetxn.data.begin(), t.coinbasetxn.data.end());
    for (const auto& tx : t.transactions) expected.insert(expected.end(), tx.data.begin(), tx.data.end());
    EXPECT_EQ(block, expected);
    EXPECT_EQ(block_size(t), block.size());
    // A capacity equal to the size shows the buffer was sized from block_size once and was not
    // grown as bytes were added.
    EXPECT_EQ(block.capacity(), block.size());  // reserved once, exactly
}

TEST(Block, CountIsTransactionsPlusOne) {
    struct Case {
        std::size_t transactions;
        std::vector<std::uint8_t> count_bytes;
    };
    // The counts are 0+1 = 1 and 251+1 = 252, which still fit one byte (0xfc), and 252+1 = 253,
    // which needs 0xfd followed by 0xfd 0x00.
    const Case cases[] = {{0, {0x01}}, {251, {0xfc}}, {252, {0xfd, 0xfd, 0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transactions);
        const BlockTemplate t = sample_template(c.transactions);
        const auto block = assemble_block(*header_blob(t, NonceTail{}), t);
        // Byte 140 is the zero byte after the blob, so the count starts at 141.
        EXPECT_EQ(block[140], 0x00);
        EXPECT_TRUE(std::equal(c.count_bytes.begin(), c.count_bytes.end(), block.begin() + 141));
        EXPECT_EQ(block.size(), block_size(t));
        if (c.transactions == 0) {
            // With no transactions the block is 141 bytes, one count byte and the coinbase.
            EXPECT_EQ(block.size(), 141u + 1 + t.coinbasetxn.data.size());
        }
    }
}

}  // namespace
}  // namespace qb
