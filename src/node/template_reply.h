// The answer to getblocktemplate, straight from its bytes to a BlockTemplate. A full
// block's template is megabytes of JSON, so a well-formed answer is read with simdjson
// and its hex decoded in place; anything else (an error reply, a malformed or unusual
// body, a field that does not decode) goes through decode_rpc_result and
// block_template_from_json, which give every failure its text. Both ways give the same
// template or the same error. Memory that cannot be had on either way is a failure of
// that answer (no_memory_to_read), never an exception: the answer the fast way had no
// room for is not read the other way, whose memory is no smaller.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "node/answer_memory.h"
#include "node/node_error.h"
#include "node/records.h"

namespace simdjson::dom {
class parser;
class document;
}

namespace qb {

// Decodes getblocktemplate answers one at a time, keeping the parser's memory from one
// answer to the next: a fresh parser touches megabytes of new pages for a full block's
// template, and each new page costs more than parsing it. The memory is sized for half
// as much again as the longest answer so far, so that a template a few transactions
// longer than the last takes none. That is about 20 bytes of address space per byte of
// the longest answer (simdjson's indexes, tape and string copies), of which a template,
// mostly long hex strings, touches about one, and a worst-case answer about twelve. Once
// that memory is far more than the usual answers need (after one outsized answer), it is
// given back. Safe to share between tasks (a call holds the reader for its decoding,
// which never waits).
class TemplateReader {
public:
    TemplateReader();
    ~TemplateReader();
    TemplateReader(const TemplateReader&) = delete;
    TemplateReader& operator=(const TemplateReader&) = delete;

    // As decode_block_template_reply below.
    std::expected<BlockTemplate, NodeError> decode(std::string_view url, unsigned status,
                                                   std::string_view status_text, const std::string& body);
    // As block_template_fast below.
    std::optional<BlockTemplate> fast(const std::string& body);

    // The longest answer the kept memory can read without growing; for tests.
    std::size_t kept_bytes();

private:
    // The fast way's template, or nothing with the reason: memory that could not be had,
    // or an answer for the full decoding.
    struct Fast {
        std::optional<BlockTemplate> decoded;
        bool out_of_memory = false;
    };
    Fast fast_way(const std::string& body);
    Fast fast_locked(const std::string& body);

    std::mutex lock_;
    UsualAnswerSize usual_;
    std::unique_ptr<simdjson::dom::parser> parser_;
    std::unique_ptr<simdjson::dom::document> document_;
};

// With a reader of its own. `body` is read in place when it has room for the parser's
// padding past its end (HttpClient reserves it), else copied once.
std::expected<BlockTemplate, NodeError> decode_block_template_reply(std::string_view url, unsigned status,
                                                                    std::string_view status_text,
                                                                    const std::string& body);

// The fast way alone, with a reader of its own: the template when the body is a success
// reply whose result decodes without a question, nullopt for everything the full decoding
// must judge (and when memory runs out).
std::optional<BlockTemplate> block_template_fast(const std::string& body);

// Room past the end of a body that lets the parser read it without a copy.
std::size_t template_reply_padding();

}  // namespace qb
