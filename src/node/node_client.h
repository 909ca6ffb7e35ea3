// The one handle on the node daemon: credentials, the two HTTP clients and the typed
// JSON-RPC operations the rest of the bridge calls.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "config/network.h"
#include "node/node_error.h"
#include "node/records.h"
#include "node/template_reply.h"

namespace qb {

struct NodeConfig;
class HttpClient;

struct RpcCredentials {
    std::string user;
    std::string password;

    bool operator==(const RpcCredentials&) const = default;
};

// Where the credentials come from; fixed when the client is built.
struct AuthSource {
    struct UserPassword {};
    // The cookie file, read at construction and again after a refusal.
    struct CookieFile {
        std::filesystem::path cookie_path;
    };
    struct NoCredentials {};

    using Variant = std::variant<UserPassword, CookieFile, NoCredentials>;

    template <typename V>
        requires std::constructible_from<Variant, V&&>
    AuthSource(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <typename V>
    const V* as() const { return std::get_if<V>(&value); }

    Variant value;
};

// Shared by reference count (see new_node_client); every operation may run from many
// tasks at once.
class NodeClient {
public:
    NodeClient(std::string url, AuthSource auth, std::optional<RpcCredentials> credentials,
               std::unique_ptr<HttpClient> ordinary, std::unique_ptr<HttpClient> long_poll,
               std::uint64_t long_poll_timeout_secs);
    ~NodeClient();
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;

    const std::string& url() const { return url_; }
    const AuthSource& auth_source() const { return auth_; }
    std::uint64_t long_poll_timeout_secs() const { return long_poll_timeout_secs_; }

    // A copy taken under the read lock, released at once.
    std::optional<RpcCredentials> credentials() const;
    void replace_credentials(RpcCredentials credentials);

    // Takes the next request id (0 for a fresh client).
    std::uint64_t next_request_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

    HttpClient& http_client(bool long_poll) { return long_poll ? *long_poll_ : *ordinary_; }

    TemplateReader& template_reader() { return template_reader_; }

private:
    std::string url_;
    AuthSource auth_;
    mutable std::shared_mutex credentials_lock_;
    std::optional<RpcCredentials> credentials_;
    std::unique_ptr<HttpClient> ordinary_;
    std::unique_ptr<HttpClient> long_poll_;
    std::uint64_t long_poll_timeout_secs_;
    std::atomic<std::uint64_t> next_id_{0};
    TemplateReader template_reader_;
};

// Builds the client from [node]: picks the credentials (logging which), then the two
// HTTP clients. Reads the cookie file synchronously: a caller that must stay free to take
// an interrupt runs it off its thread.
std::expected<std::shared_ptr<NodeClient>, NodeError> new_node_client(const NodeConfig& config);

// $XDG_CACHE_HOME (when absolute), else the home directory's .cache, then zebra/.cookie;
// none without a home directory.
std::optional<std::filesystem::path> default_cookie_path();

// None when the file does not exist.
std::expected<std::optional<RpcCredentials>, NodeError> read_cookie(
    const std::filesystem::path& path);

// Re-reads the cookie of a cookie-file client; a missing file leaves the credentials as
// they are. The file is read on a thread of its own (runtime/off_thread.h): one that never
// ends (a FIFO) holds up neither the caller's thread nor the process's exit.
boost::asio::awaitable<std::expected<void, NodeError>> reload_cookie(NodeClient& client);

// What the node answered to submitblock.
enum class SubmitOutcome : std::uint8_t {
    Accepted,
    Duplicate,
    DuplicateInconclusive,
    Inconclusive,
    Rejected,
    Unknown,
};

// The name the block submission logs in its outcome field; none for Accepted.
std::optional<std::string_view> submit_outcome_name(SubmitOutcome outcome);
SubmitOutcome submit_outcome_from_answer(const std::optional<std::string>& answer);

// Block 0 of the Testnet, in display order.
extern const std::string_view TESTNET_GENESIS_HASH;

struct DetectedNetwork {
    Network network;
    BlockchainInfo info;
};

template <typename T>
using NodeResult = boost::asio::awaitable<std::expected<T, NodeError>>;

// The typed operations; each goes through the one retry after a cookie reload.
NodeResult<BlockchainInfo> get_blockchain_info(std::shared_ptr<NodeClient> client);
// With a long-poll id (even an empty one) the call goes on the long-poll client.
NodeResult<BlockTemplate> get_block_template(std::shared_ptr<NodeClient> client,
                                             std::optional<std::string> long_poll_id);
// The block hash in internal order.
NodeResult<Bytes32> get_block_hash(std::shared_ptr<NodeClient> client, std::uint32_t height);
NodeResult<SubmitOutcome> submit_block(std::shared_ptr<NodeClient> client, std::string block_hex);

// submit_block's outcome, and whether the block went out twice: the node closed a
// kept-alive connection before answering the first copy, which it may still have taken.
struct SubmitAnswer {
    SubmitOutcome outcome;
    bool sent_twice = false;
};
NodeResult<SubmitAnswer> submit_block_answer(std::shared_ptr<NodeClient> client, std::string block_hex);
// None when the node takes the block as well formed, else its reason.
NodeResult<std::optional<std::string>> propose_block(std::shared_ptr<NodeClient> client,
                                                     std::string block_hex);
NodeResult<DetectedNetwork> detect_network(std::shared_ptr<NodeClient> client);

}  // namespace qb
