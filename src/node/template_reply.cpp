#include "node/template_reply.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <new>

#include <simdjson.h>

#include "base/hex.h"
#include "node/rpc_reply.h"

namespace qb {
namespace {

namespace dom = simdjson::dom;

// The fields of a record seen so far. A key seen twice is left to the full decoding,
// which keeps the last value, as the reader it is built on does.
class Seen {
public:
    bool first(unsigned field) {
        const std::uint32_t bit = std::uint32_t{1} << field;
        if (bits_ & bit) return false;
        bits_ |= bit;
        return true;
    }
    bool all(std::uint32_t required) const { return (bits_ & required) == required; }

private:
    std::uint32_t bits_ = 0;
};

// Every decoder below answers false for anything the full decoding has to look at: a
// failure there has a text, which only that decoding words.

bool hex_into(dom::element value, std::uint8_t* out, std::size_t size) {
    std::string_view text;
    if (value.get_string().get(text) || text.size() != 2 * size) return false;
    return !hex_decode_into(text, out);
}

bool hash_field(dom::element value, Bytes32& out) {
    if (!hex_into(value, out.data(), out.size())) return false;
    std::reverse(out.begin(), out.end());
    return true;
}

bool bytes_field(dom::element value, std::vector<std::uint8_t>& out) {
    std::string_view text;
    if (value.get_string().get(text) || text.size() % 2 != 0) return false;
    out.resize(text.size() / 2);
    return !hex_decode_into(text, out.data());
}

template <typename Unsigned>
bool unsigned_field(dom::element value, Unsigned& out) {
    std::uint64_t n = 0;
    if (value.type() == dom::element_type::UINT64) {
        n = value.get_uint64().value_unsafe();
    } else if (value.type() == dom::element_type::INT64) {
        const std::int64_t signed_n = value.get_int64().value_unsafe();
        if (signed_n < 0) return false;
        n = static_cast<std::uint64_t>(signed_n);
    } else {
        return false;
    }
    if (n > std::numeric_limits<Unsigned>::max()) return false;
    out = static_cast<Unsigned>(n);
    return true;
}

bool text_field(dom::element value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text)) return false;
    out.assign(text);
    return true;
}

// Null is empty; anything else through the field's decoder.
template <typename T, typename Decode>
bool optional_field(dom::element value, std::optional<T>& out, Decode decode) {
    if (value.is_null()) return true;
    return decode(value, out.emplace());
}

bool transaction_field(dom::element value, TransactionTemplate& out) {
    dom::object object;
    if (value.get_object().get(object)) return false;
    Seen seen;
    for (dom::key_value_pair member : object) {
        if (member.key == "data") {
            if (!seen.first(0) || !bytes_field(member.value, out.data)) return false;
        } else if (member.key == "hash") {
            if (!seen.first(1) || !hash_field(member.value, out.hash)) return false;
        }
    }
    return seen.all(0b11);
}

bool default_roots_field(dom::element value, DefaultRoots& out) {
    dom::object object;
    if (value.get_object().get(object)) return false;
    Seen seen;
    for (dom::key_value_pair member : object) {
        if (member.key == "merkleroot" && (!seen.first(0) || !hash_field(member.value, out.merkleroot)))
            return false;
    }
    return seen.all(0b1);
}

bool transactions_field(dom::element value, std::vector<TransactionTemplate>& out) {
    dom::array array;
    if (value.get_array().get(array)) return false;
    out.reserve(array.size());
    for (dom::element element : array)
        if (!transaction_field(element, out.emplace_back())) return false;
    return true;
}

// The keys of BlockTemplate in field order; the required ones are in REQUIRED.
constexpr std::array<std::string_view, 18> TEMPLATE_KEYS{
    "version", "previousblockhash", "blockcommitmentshash", "defaultroots", "transactions", "coinbasetxn",
    "longpollid", "target", "mintime", "curtime", "maxtime", "bits", "height", "sizelimit",
    "submitold", "seedhash", "seedheight", "algo"};
constexpr std::uint32_t REQUIRED = 0b11'1111'1011'1111;

bool template_member(std::size_t field, dom::element value, BlockTemplate& t) {
    switch (field) {
        case 0: return unsigned_field(value, t.version);
        case 1: return hash_field(value, t.previousblockhash);
        case 2: return hash_field(value, t.blockcommitmentshash);
        case 3: return default_roots_field(value, t.defaultroots);
        case 4: return transactions_field(value, t.transactions);
        case 5: return transaction_field(value, t.coinbasetxn);
        case 6: return optional_field(value, t.longpollid, text_field);
        case 7: {
            Bytes32 bytes{};
            if (!hex_into(value, bytes.data(), bytes.size())) return false;
            t.target = U256::from_be_bytes(bytes);
            return true;
        }
        case 8: return unsigned_field(value, t.mintime);
        case 9: return unsigned_field(value, t.curtime);
        case 10: return unsigned_field(value, t.maxtime);
        case 11: {
            std::array<std::uint8_t, 4> b{};
            if (!hex_into(value, b.data(), b.size())) return false;
            t.bits = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
            return true;
        }
        case 12: return unsigned_field(value, t.height);
        case 13: return unsigned_field(value, t.sizelimit);
        case 14:
            return optional_field(value, t.submitold, [](dom::element v, bool& out) { return !v.get_bool().get(out); });
        case 15:
            return optional_field(value, t.seedhash,
                                  [](dom::element v, Bytes32& out) { return hex_into(v, out.data(), out.size()); });
        case 16: return optional_field(value, t.seedheight, unsigned_field<std::uint32_t>);
        case 17: return optional_field(value, t.algo, text_field);
    }
    return false;
}

std::optional<BlockTemplate> template_from(dom::element value) {
    dom::object object;
    if (value.get_object().get(object)) return std::nullopt;
    BlockTemplate t;
    Seen seen;
    for (dom::key_value_pair member : object) {
        const auto known = std::find(TEMPLATE_KEYS.begin(), TEMPLATE_KEYS.end(), member.key);
        if (known == TEMPLATE_KEYS.end()) continue;
        const auto field = static_cast<std::size_t>(known - TEMPLATE_KEYS.begin());
        if (!seen.first(static_cast<unsigned>(field)) || !template_member(field, member.value, t))
            return std::nullopt;
    }
    if (!seen.all(REQUIRED)) return std::nullopt;
    return t;
}

}  // namespace

std::size_t template_reply_padding() { return simdjson::SIMDJSON_PADDING; }

TemplateReader::TemplateReader()
    : parser_(std::make_unique<dom::parser>()), document_(std::make_unique<dom::document>()) {}

TemplateReader::~TemplateReader() = default;

TemplateReader::Fast TemplateReader::fast_way(const std::string& body) {
    // A NUL ends the text for the full decoding, which words the error.
    if (body.find('\0') != std::string::npos) return {};
    std::lock_guard lock(lock_);
    Fast outcome = fast_locked(body);
    usual_.note(body.size());
    // After an answer far longer than the usual ones, its memory goes: kept, it would stay
    // for the life of the process. The next answer sizes the memory anew. Assigned in
    // place, as a fresh parser would take memory of its own just when there may be none.
    if (usual_.too_much(parser_->capacity()) || usual_.too_much(document_->capacity())) {
        *parser_ = dom::parser();
        *document_ = dom::document();
    }
    return outcome;
}

std::optional<BlockTemplate> TemplateReader::fast(const std::string& body) { return std::move(fast_way(body).decoded); }

std::size_t TemplateReader::kept_bytes() {
    std::lock_guard lock(lock_);
    return std::max(parser_->capacity(), document_->capacity());
}

TemplateReader::Fast TemplateReader::fast_locked(const std::string& body) {
    // simdjson takes its memory without exceptions: MEMALLOC is its word for none left.
    const auto declined = [](simdjson::error_code error) {
        return Fast{.decoded = std::nullopt, .out_of_memory = error == simdjson::MEMALLOC};
    };
    // Room for somewhat larger answers than this one, so that the next template, a few
    // transactions longer, does not take fresh memory again. The parser's own document
    // would be sized at exactly each new longest answer: the tape and string buffer are
    // kept here instead, with the same room as the parser's indexes.
    if (parser_->capacity() < body.size() || document_->capacity() < body.size()) {
        const std::size_t room = body.size() + body.size() / 2;
        if (parser_->capacity() < body.size())
            if (auto error = parser_->allocate(room)) return declined(error);
        if (document_->capacity() < body.size())
            if (auto error = document_->allocate(room)) return declined(error);
    }
    dom::element root;
    if (auto error = parser_->parse_into_document(*document_, body).get(root)) return declined(error);
    dom::object reply;
    if (root.get_object().get(reply)) return {};
    std::optional<dom::element> result;
    bool error_seen = false;
    for (dom::key_value_pair member : reply) {
        if (member.key == "error") {
            if (error_seen || !member.value.is_null()) return {};
            error_seen = true;
        } else if (member.key == "result") {
            if (result) return {};
            result = member.value;
        }
    }
    if (!result) return {};
    // The template's own memory (its transactions, their bytes) is the last taken.
    try {
        return Fast{.decoded = template_from(*result)};
    } catch (const std::bad_alloc&) {
        return Fast{.decoded = std::nullopt, .out_of_memory = true};
    }
}

std::expected<BlockTemplate, NodeError> TemplateReader::decode(std::string_view url, unsigned status,
                                                               std::string_view status_text,
                                                               const std::string& body) {
    Fast fast_template = fast_way(body);
    if (fast_template.decoded) return std::move(*fast_template.decoded);
    if (fast_template.out_of_memory) return std::unexpected(no_memory_to_read(url, status, status_text, body.size()));
    return decode_rpc_result(url, "getblocktemplate", status, status_text, body, block_template_from_json);
}

std::optional<BlockTemplate> block_template_fast(const std::string& body) { return TemplateReader().fast(body); }

std::expected<BlockTemplate, NodeError> decode_block_template_reply(std::string_view url, unsigned status,
                                                                    std::string_view status_text,
                                                                    const std::string& body) {
    return TemplateReader().decode(url, status, status_text, body);
}

}  // namespace qb
