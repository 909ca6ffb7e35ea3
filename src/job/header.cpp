/*
 * Builds the 140-byte header blob from a block template, hashes it, computes merkle roots and
 * serialises whole blocks. header_blob lays the fields out at the HeaderBlob offsets with a zero
 * nonce, which set_nonce fills in later. block_hash and assemble_block both follow the blob with
 * one zero byte, so the hash covers the same 141 bytes that begin the block. A private Sha256
 * keeps one OpenSSL digest context for reuse across a merkle tree. OpenSSL failures throw, while
 * template problems come back as TemplateError.
 */
#include "job/header.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace qb {
namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void put_u32_le(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// SHA-256 fetched once; the implementation is immutable afterwards.
const EVP_MD* sha256_md() {
    // The function-local static is initialised once. If the lambda throws, the static stays
    // uninitialised and the next call tries the fetch again.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) throw std::runtime_error("OpenSSL has no SHA256");
        return fetched;
    }();
    return md;
}

// One digest context reused for many hashes (a merkle tree makes thousands).
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx_) throw std::bad_alloc();
    }

    Bytes32 digest(std::span<const std::uint8_t> bytes) {
        Bytes32 out{};
        unsigned int length = 0;
        // Init_ex2 resets the context on every call, which is what lets one context serve many
        // digests. The || chain stops at the first failing step, and a length other than 32 also
        // throws.
        if (EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1 ||
            EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != out.size())
            throw std::runtime_error("SHA-256 failed");
        return out;
    }

    Bytes32 double_digest(std::span<const std::uint8_t> bytes) {
        const Bytes32 once = digest(bytes);
        return digest(once);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

// Touches only bytes 108 to 111, leaving the nonce tail as header_blob wrote it.
void HeaderBlob::set_nonce(std::uint32_t nonce) { put_u32_le(bytes.data() + NONCE, nonce); }

std::expected<HeaderBlob, TemplateError> header_blob(const BlockTemplate& t, const NonceTail& nonce_tail) {
    // With mintime above maxtime no time fits the range, so the template is refused.
    if (t.mintime > t.maxtime) return std::unexpected(TemplateError::TimeRange{t.mintime, t.maxtime});
    // Clamping example: with mintime 100 and maxtime 200, a curtime of 250 gives 200 and a curtime
    // of 50 gives 100.
    const std::uint32_t time = t.curtime < t.mintime ? t.mintime : std::min(t.curtime, t.maxtime);

    HeaderBlob blob;
    std::uint8_t* out = blob.bytes.data();
    put_u32_le(out + HeaderBlob::VERSION, t.version);
    std::copy(t.previousblockhash.begin(), t.previousblockhash.end(), out + HeaderBlob::PREVIOUS_BLOCK_HASH);
    std::copy(t.defaultroots.merkleroot.begin(), t.defaultroots.merkleroot.end(), out + HeaderBlob::MERKLE_ROOT);
    std::copy(t.blockcommitmentshash.begin(), t.blockcommitmentshash.end(),
              out + HeaderBlob::BLOCK_COMMITMENTS_HASH);
    put_u32_le(out + HeaderBlob::TIME, time);
    put_u32_le(out + HeaderBlob::BITS, t.bits);
    put_u32_le(out + HeaderBlob::NONCE, 0);
    // Fills the last 28 bytes, 112 to 139.
    std::copy(nonce_tail.begin(), nonce_tail.end(), out + HeaderBlob::NONCE_TAIL);
    return blob;
}

std::expected<HeaderBlob, TemplateError> check_nonce_slot(const HeaderBlob& blob) {
    const auto slot = std::span(blob.bytes).subspan(HeaderBlob::NONCE, 4);
    // Any non-zero byte in the four-byte slot is reported with the slot's hex.
    if (std::any_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b != 0; }))
        return std::unexpected(TemplateError::NonceSlot{bytes_hex(slot)});
    return blob;
}

// Makes a fresh context on each call, unlike merkle_root, which shares one across every pair.
Bytes32 sha256d(std::span<const std::uint8_t> bytes) { return Sha256{}.double_digest(bytes); }

Bytes32 block_hash(const HeaderBlob& blob) {
    // The extra 141st byte stays zero from value-initialisation, matching the zero byte that
    // assemble_block writes after the blob.
    std::array<std::uint8_t, HeaderBlob::SIZE + 1> bytes{};
    std::copy(blob.bytes.begin(), blob.bytes.end(), bytes.begin());
    return sha256d(bytes);
}

Bytes32 merkle_root(std::span<const Bytes32> leaves) {
    if (leaves.empty()) return Bytes32{};
    if (leaves.size() == 1) return leaves.front();
    Sha256 sha;
    std::vector<Bytes32> level(leaves.begin(), leaves.end());
    std::array<std::uint8_t, 64> pair{};
    while (level.size() > 1) {
        // Three leaves a, b, c become a, b, c, c. These give h(ab) and h(cc), and hashing that
        // pair gives the root.
        if (level.size() % 2 == 1) level.push_back(level.back());
        const std::size_t next_size = level.size() / 2;
        // Writing level[i] in place is sound because pair i reads slots 2i and 2i+1, which are
        // never below i. A slot is overwritten only after it has been read.
        for (std::size_t i = 0; i < next_size; ++i) {
            std::copy(level[2 * i].begin(), level[2 * i].end(), pair.begin());
            std::copy(level[2 * i + 1].begin(), level[2 * i + 1].end(), pair.begin() + 32);
            level[i] = sha.double_digest(pair);
        }
        level.resize(next_size);
    }
    return level.front();
}

std::vector<Bytes32> merkle_leaves(const BlockTemplate& t) {
    std::vector<Bytes32> leaves;
    leaves.reserve(t.transactions.size() + 1);
    leaves.push_back(t.coinbasetxn.hash);
    for (const TransactionTemplate& tx : t.transactions) leaves.push_back(tx.hash);
    return leaves;
}

std::size_t compact_size_length(std::uint64_t count) {
    // 252 takes one byte. 253 already needs the 0xfd marker plus two bytes, for 3 in all.
    if (count <= 252) return 1;
    if (count <= 0xffff) return 3;
    if (count <= 0xffffffff) return 5;
    return 9;
}

// Example: 300 is written as fd 2c 01.
void write_compact_size(std::vector<std::uint8_t>& out, std::uint64_t count) {
    auto append_le = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    if (count <= 252) {
        out.push_back(static_cast<std::uint8_t>(count));
    } else if (count <= 0xffff) {
        out.push_back(0xfd);
        append_le(count, 2);
    } else if (count <= 0xffffffff) {
        out.push_back(0xfe);
        append_le(count, 4);
    } else {
        out.push_back(0xff);
        append_le(count, 8);
    }
}

std::uint64_t block_size(const BlockTemplate& t) {
    const std::uint64_t count = static_cast<std::uint64_t>(t.transactions.size()) + 1;
    // 140 header bytes, the zero byte, then the count, which includes the coinbase. Two
    // transactions give a count of 3 and a one-byte count, so the fixed part is 142 bytes before
    // the transaction data.
    std::uint64_t size = HeaderBlob::SIZE + 1 + compact_size_length(count) + t.coinbasetxn.data.size();
    for (const TransactionTemplate& tx : t.transactions) size += tx.data.size();
    return size;
}

std::vector<std::uint8_t> assemble_block(const HeaderBlob& blob, const BlockTemplate& t) {
    std::vector<std::uint8_t> block;
    // Reserving the exact size that block_size computes means the inserts below never reallocate.
    block.reserve(block_size(t));
    block.insert(block.end(), blob.bytes.begin(), blob.bytes.end());
    block.push_back(0);
    write_compact_size(block, static_cast<std::uint64_t>(t.transactions.size()) + 1);
    block.insert(block.end(), t.coinbasetxn.data.begin(), t.coinbasetxn.data.end());
    for (const TransactionTemplate& tx : t.transactions) block.insert(block.end(), tx.data.begin(), tx.data.end());
    return block;
}

// Returns a reversed copy and leaves the argument unchanged.
Bytes32 reverse_hash(const Bytes32& hash) {
    Bytes32 out = hash;
    std::reverse(out.begin(), out.end());
    return out;
}

std::string block_hash_hex(const Bytes32& hash) { return hash_hex(hash); }

}  // namespace qb
