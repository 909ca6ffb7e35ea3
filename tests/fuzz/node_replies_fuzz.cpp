// Feeds arbitrary bytes to the node reply decoding as the body of an answer to one of the
// four methods, then through that method's record decoder. Beyond "no crash, no sanitizer
// report", it checks that every failure's text stays on one line, as callers log it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/rpc_reply.h"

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
