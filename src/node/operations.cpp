// The typed node operations: fixed methods and parameters over the call with one retry.

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "node/node_call.h"
#include "node/node_client.h"
#include "node/template_reply.h"

namespace qb {

// The hash of block 0 of the Quorlan Testnet, display order. It tells a Testnet node
// from a Regtest one, since both report the chain "test".
const std::string_view TESTNET_GENESIS_HASH =
    "05a60a92d99d85997cce3b87616c089f6124d7342af37106edc76126334a2c38";

namespace {

// Carries the exchange's sent_twice flag alongside the decoded value, so callers such as
// submit_block_answer can report whether the request went out twice.
template <typename T>
struct TypedAnswer {
    T value;
    bool sent_twice;
};

// Does one exchange through the cookie-retry call and decodes the reply with the given decoder. A
// failed exchange is returned unchanged and leaves no body to recycle.
template <typename T, typename Decoder>
boost::asio::awaitable<std::expected<TypedAnswer<T>, NodeError>> typed_answer(
    NodeClient& client, std::string method, nlohmann::json params, bool long_poll, Decoder decode) {
    auto reply = co_await rpc_exchange_with_cookie_retry(client, method, std::move(params), long_poll);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Decoding has to finish before the body is moved away for recycling below, since the decoder
    // reads the body.
    auto decoded = decode_rpc_result(client.url(), method, reply->status, reply->status_text, *reply->body, decode);
    // The body's memory serves the next answer on this client, whatever the method.
    client.http_client(long_poll).recycle_body(std::move(*reply->body));
    // A decoding error is returned only after the body has been recycled, so a bad reply still
    // gives its buffer back.
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    co_return TypedAnswer<T>{std::move(*decoded), reply->sent_twice};
}

// Same as typed_answer, but drops the sent_twice flag for callers that do not need it.
template <typename T, typename Decoder>
boost::asio::awaitable<std::expected<T, NodeError>> typed_call(NodeClient& client,
                                                               std::string method,
                                                               nlohmann::json params,
                                                               bool long_poll, Decoder decode) {
    auto answer = co_await typed_answer<T>(client, std::move(method), std::move(params), long_poll, decode);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->value);
}

}  // namespace

// Accepted has no name, matching the node's null answer; the other names are exactly the texts
// submit_outcome_from_answer recognises, so a name maps back to the same outcome.
std::optional<std::string_view> submit_outcome_name(SubmitOutcome outcome) {
    switch (outcome) {
        case SubmitOutcome::Accepted: return std::nullopt;
        case SubmitOutcome::Duplicate: return "duplicate";
        case SubmitOutcome::DuplicateInconclusive: return "duplicate-inconclusive";
        case SubmitOutcome::Inconclusive: return "inconclusive";
        case SubmitOutcome::Rejected: return "rejected";
        case SubmitOutcome::Unknown: return "unknown";
    }
    // This is reached only for a value outside the listed enumerators.
    return "unknown";
}

// A null answer means Accepted; any text other than the four known ones becomes Unknown.
SubmitOutcome submit_outcome_from_answer(const std::optional<std::string>& answer) {
    if (!answer) return SubmitOutcome::Accepted;
    if (*answer == "duplicate") return SubmitOutcome::Duplicate;
    if (*answer == "duplicate-inconclusive") return SubmitOutcome::DuplicateInconclusive;
    if (*answer == "inconclusive") return SubmitOutcome::Inconclusive;
    if (*answer == "rejected") return SubmitOutcome::Rejected;
    return SubmitOutcome::Unknown;
}

// getblockchaininfo takes no parameters, so an empty array is sent.
NodeResult<BlockchainInfo> get_blockchain_info(std::shared_ptr<NodeClient> client) {
    nlohmann::json params = nlohmann::json::array();
    co_return co_await typed_call<BlockchainInfo>(*client, "getblockchaininfo", params, false,
                                                  blockchain_info_from_json);
}

// Sends [{"mode":"template"}], adding "longpollid" only when an id is given. The same has_value()
// flag picks the long-poll HTTP client for both the exchange and the recycling.
NodeResult<BlockTemplate> get_block_template(std::shared_ptr<NodeClient> client,
                                             std::optional<std::string> long_poll_id) {
    nlohmann::json request = nlohmann::json::object();
    request["mode"] = "template";
    if (long_poll_id) request["longpollid"] = *long_poll_id;
    nlohmann::json params = nlohmann::json::array();
    params.push_back(std::move(request));
    // A full block's template is megabytes: it is decoded from the body's bytes directly.
    auto reply = co_await rpc_exchange_with_cookie_retry(*client, "getblocktemplate", std::move(params),
                                                         long_poll_id.has_value());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The template reader replaces decode_rpc_result here and works on the body bytes; it runs
    // before the body is recycled.
    auto decoded = client->template_reader().decode(client->url(), reply->status, reply->status_text, *reply->body);
    client->http_client(long_poll_id.has_value()).recycle_body(std::move(*reply->body));
    co_return decoded;
}

// Sends [height]; the reply's display-order hex is stored reversed by hash_from_display_hex.
NodeResult<Bytes32> get_block_hash(std::shared_ptr<NodeClient> client, std::uint32_t height) {
    nlohmann::json params = nlohmann::json::array();
    params.push_back(height);
    co_return co_await typed_call<Bytes32>(*client, "getblockhash", params, false,
                                           hash_from_display_hex);
}

// Keeps the sent_twice flag, which the outcome alone would lose; e.g. a null result gives
// {Accepted, flag}.
NodeResult<SubmitAnswer> submit_block_answer(std::shared_ptr<NodeClient> client, std::string block_hex) {
    nlohmann::json params = nlohmann::json::array();
    params.push_back(std::move(block_hex));
    auto answer = co_await typed_answer<std::optional<std::string>>(*client, "submitblock", params, false,
                                                                    optional_text_from_json);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return SubmitAnswer{submit_outcome_from_answer(answer->value), answer->sent_twice};
}

// Returns only the outcome; the flag from submit_block_answer is dropped.
NodeResult<SubmitOutcome> submit_block(std::shared_ptr<NodeClient> client, std::string block_hex) {
    auto answer = co_await submit_block_answer(std::move(client), std::move(block_hex));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return answer->outcome;
}

// Uses getblocktemplate in proposal mode with the block as "data". The node's null or text answer
// is returned as-is, not mapped to a SubmitOutcome.
NodeResult<std::optional<std::string>> propose_block(std::shared_ptr<NodeClient> client,
                                                     std::string block_hex) {
    nlohmann::json proposal = nlohmann::json::object();
    proposal["data"] = std::move(block_hex);
    proposal["mode"] = "proposal";
    nlohmann::json params = nlohmann::json::array();
    params.push_back(std::move(proposal));
    co_return co_await typed_call<std::optional<std::string>>(*client, "getblocktemplate", params,
                                                              false, optional_text_from_json);
}

// "main" and "regtest" are settled from one call. "test" needs a second call for the block-0 hash,
// and any other chain name is an UnknownChain error. Errors from either call are passed on.
NodeResult<DetectedNetwork> detect_network(std::shared_ptr<NodeClient> client) {
    auto info = co_await get_blockchain_info(client);
    if (!info) co_return std::unexpected(std::move(info.error()));
    if (info->chain == "main") co_return DetectedNetwork{Network::Mainnet, std::move(*info)};
    if (info->chain == "regtest") co_return DetectedNetwork{Network::Regtest, std::move(*info)};
    if (info->chain != "test") co_return std::unexpected(NodeError(NodeError::UnknownChain{info->chain}));
    auto genesis = co_await get_block_hash(client, 0);
    if (!genesis) co_return std::unexpected(std::move(genesis.error()));
    // On a chain reporting "test", any block-0 hash other than the Testnet one is taken as
    // Regtest.
    Network network = hash_hex(*genesis) == TESTNET_GENESIS_HASH ? Network::Testnet : Network::Regtest;
    co_return DetectedNetwork{network, std::move(*info)};
}

}  // namespace qb
