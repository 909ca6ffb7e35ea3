// Feeds arbitrary bytes to the node reply decoding as the body of an answer to one of the
// four methods, then through that method's record decoder. Beyond "no crash, no sanitizer
// report", it checks that every failure's text stays on one line, as callers log it, and
// that the fast decoding of a getblocktemplate answer gives exactly the template or the
// error text that the nlohmann decoding gives.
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

void compare_template_decodings(std::string_view url, unsigned status, std::string_view status_text,
                                std::string_view body) {
    const auto reference = reference_template(url, status, status_text, body);
    const std::string text(body);
    const auto decoded = qb::decode_block_template_reply(url, status, status_text, text);
    require(decoded.has_value() == reference.has_value());
    if (decoded)
        require(*decoded == *reference);
    else
        require(decoded.error().text() == reference.error());
    // The fast way alone never takes a body that the reference refuses, nor differs.
    if (auto fast = qb::block_template_fast(text)) require(reference && *fast == *reference);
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
