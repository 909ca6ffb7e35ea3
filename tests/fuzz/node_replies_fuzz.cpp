// Feeds arbitrary bytes to the node reply decoding as the body of an answer to one of the
// four methods, then through that method's record decoder. Beyond "no crash, no sanitizer
// report", it checks that every failure's text stays on one line, as callers log it, and
// that the fast decoding of a getblocktemplate answer gives exactly the template or the
// error text that the nlohmann decoding gives. As in the client, one reader decodes
// every answer, those that fail included, and reads the body in place from memory that
// still holds the bytes of the answer before past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/rpc_reply.h"
#include "node/template_reply.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_error(const qb::NodeError& error) {
    const std::string text = error.text();
    require(!text.empty());
    require(text.find('\n') == std::string::npos);
}

template <typename Decoder>
void decode_result(std::string_view method, const nlohmann::json& result, Decoder decode) {
    auto decoded = decode(result);
    if (!decoded) check_error(qb::NodeError(qb::NodeError::BadResponse{std::string(method), decoded.error().text()}));
}

// The nlohmann decoding of a getblocktemplate answer, as the fast one must give it.
std::expected<qb::BlockTemplate, std::string> reference_template(std::string_view url, unsigned status,
                                                                  std::string_view status_text,
                                                                  std::string_view body) {
    auto result = qb::decode_rpc_reply(url, "getblocktemplate", status, status_text, body);
    if (!result) return std::unexpected(result.error().text());
    auto decoded = qb::block_template_from_json(*result);
    if (!decoded)
        return std::unexpected(
            qb::NodeError(qb::NodeError::BadResponse{"getblocktemplate", decoded.error().text()}).text());
    return std::move(*decoded);
}

// Memory for bodies as the client keeps it: recycled from answer to answer, with room for
// the parser's padding, and past a body's end whatever the memory held before.
class BodyMemory {
public:
    const std::string& hold(std::string_view body) {
        memory_.clear();
        memory_.reserve(body.size() + qb::template_reply_padding());
        memory_.append(body);
        return memory_;
    }

    // Fills the memory past the body with the body's bytes over and over, for the next
    // body to find after its own end.
    void leave_stale_bytes() {
        const std::size_t used = memory_.size();
        if (used == 0) return;
        while (memory_.size() < memory_.capacity()) memory_.push_back(memory_[memory_.size() % used]);
    }

private:
    std::string memory_;
};

void require_as_reference(const std::expected<qb::BlockTemplate, qb::NodeError>& decoded,
                          const std::expected<qb::BlockTemplate, std::string>& reference) {
    require(decoded.has_value() == reference.has_value());
    if (decoded)
        require(*decoded == *reference);
    else
        require(decoded.error().text() == reference.error());
}

void compare_template_decodings(std::string_view url, unsigned status, std::string_view status_text,
                                std::string_view body) {
    static qb::TemplateReader reader;
    static BodyMemory memory;
    const auto reference = reference_template(url, status, status_text, body);

    const std::string& held = memory.hold(body);
    require(held.capacity() - held.size() >= qb::template_reply_padding());
    require_as_reference(reader.decode(url, status, status_text, held), reference);
    // The fast way alone never takes a body that the reference refuses, nor differs.
    if (auto fast = reader.fast(held)) require(reference && *fast == *reference);
    memory.leave_stale_bytes();

    // A fresh reader, and a body without room past its end, which the parser copies.
    const std::string text(body);
    require_as_reference(qb::decode_block_template_reply(url, status, status_text, text), reference);
}

}  // namespace

// The first byte picks the method and the status; the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::string_view METHODS[] = {"getblocktemplate", "getblockchaininfo",
                                            "getblockhash", "submitblock"};
    struct Status {
        unsigned code;
        std::string_view text;
    };
    constexpr Status STATUSES[] = {{200, "200 OK"},
                                   {404, "404 Not Found"},
                                   {500, "500 Internal Server Error"},
                                   {599, "599 <unknown status code>"}};
    const std::string_view method = METHODS[data[0] & 3];
    const Status status = STATUSES[(data[0] >> 2) & 3];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (method == "getblocktemplate") compare_template_decodings("http://127.0.0.1:18732", status.code, status.text, body);
    auto result =
        qb::decode_rpc_reply("http://127.0.0.1:18732", method, status.code, status.text, body);
    if (!result) {
        check_error(result.error());
        return 0;
    }
    if (method == "getblocktemplate") decode_result(method, *result, qb::block_template_from_json);
    if (method == "getblockchaininfo") decode_result(method, *result, qb::blockchain_info_from_json);
    if (method == "getblockhash") decode_result(method, *result, qb::hash_from_display_hex);
    if (method == "submitblock") decode_result(method, *result, qb::optional_text_from_json);
    return 0;
}
