/*
 * Turns each NodeError alternative into its one user-facing message by visiting the variant, so
 * every failure has exactly one wording. Messages for configuration problems name the setting to
 * change. is_mempool_inactive then recognises one kind of NotReady refusal from that rendered
 * text.
 */
#include "node/node_error.h"

#include <fmt/format.h>

namespace qb {

std::string NodeError::text() const {
    // There is one call operator per alternative; std::visit needs the visitor to accept every
    // type in the variant, so a new alternative without an operator here fails to compile.
    struct Visitor {
        std::string operator()(const CookieRead& e) const {
            return fmt::format(
                "could not read the RPC cookie at {}: {}. Set node.cookie_path to the .cookie file in "
                "quorland's [rpc] cookie_dir",
                e.path, e.io_error);
        }
        std::string operator()(const CookieFormat& e) const {
            return fmt::format(
                "the RPC cookie at {} is not in the form user:password. Set node.cookie_path to the "
                ".cookie file quorland writes",
                e.path);
        }
        std::string operator()(const UserPasswordPair&) const {
            return "node.rpc_user and node.rpc_password go together: set both, or neither";
        }
        std::string operator()(const Unreachable& e) const {
            return fmt::format(
                "Can't reach quorland at {}: {}. Start it, with listen_addr = \"{}\" under [rpc] in "
                "dizovero.toml.",
                e.url, e.cause, url_authority(e.url));
        }
        std::string operator()(const RequestFailed& e) const {
            return fmt::format(
                "the request to {} failed: {}. Check that node.rpc_url is quorland's [rpc] listen_addr",
                e.url, e.cause);
        }
        std::string operator()(const Unauthorized& e) const {
            return fmt::format("dizovero refused the bridge's RPC credentials: {}", e.hint);
        }
        std::string operator()(const LongPollTimeout& e) const {
            return fmt::format("the node held the long poll for {} seconds without new work", e.seconds);
        }
        std::string operator()(const NoMinerAddress&) const {
            return "The node has no miner address: set miner_address under [mining] in dizovero.toml (for "
                   "example miner_address = \"nm...\") and restart quorland";
        }
        std::string operator()(const NotReady& e) const {
            return fmt::format("dizovero is still syncing ({}). Wait for it to reach the tip", e.message);
        }
        std::string operator()(const RpcError& e) const {
            return fmt::format("dizovero returned error {} to {}: {}", e.code, e.method, e.message);
        }
        std::string operator()(const BadResponse& e) const {
            return fmt::format(
                "could not read the response to {}: {}. Check that node.rpc_url is quorland's, and that "
                "quorland and quorlan-bridge are the same release",
                e.method, e.decode_error);
        }
        std::string operator()(const UnknownChain& e) const {
            return fmt::format(
                "dizovero reports chain \"{}\", which this bridge does not know. Use quorland and "
                "quorlan-bridge from the same release",
                e.chain);
        }
        // The variable's name is repeated so the message can say both which variable to unset and
        // which host to add to the no-proxy list.
        std::string operator()(const ProxyUnusable& e) const {
            return fmt::format("{} is not a usable proxy URL for the node's calls: {}. Unset {}, or add {} to {}",
                               e.variable, e.reason, e.variable, e.node_host, e.no_proxy_variable);
        }
    };
    return std::visit(Visitor{}, value);
}

bool is_mempool_inactive(const NodeError& error) {
    // The alternative is checked first; the fixed wording around the node's message does not
    // contain the phrase, so a match can only come from the node's own message. text() builds a
    // new string on every call.
    return error.is<NodeError::NotReady>() && error.text().find("mempool is not active") != std::string::npos;
}

}  // namespace qb
