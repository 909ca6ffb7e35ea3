// Every NodeError variant pinned to its text, and the URL authority the unreachable text shows.
#include <gtest/gtest.h>

#include "node/node_error.h"

namespace qb {
namespace {

TEST(NodeError, EveryKindRendersItsText) {
    const std::pair<NodeError, std::string_view> cases[] = {
        {NodeError(NodeError::CookieRead{"/c/.cookie", "Permission denied (os error 13)"}),
         "could not read the RPC cookie at /c/.cookie: Permission denied (os error 13). Set "
         "node.cookie_path to the .cookie file in quorland's [rpc] cookie_dir"},
        {NodeError(NodeError::CookieFormat{"/c/.cookie"}),
         "the RPC cookie at /c/.cookie is not in the form user:password. Set node.cookie_path to "
         "the .cookie file quorland writes"},
        {NodeError(NodeError::UserPasswordPair{}),
         "node.rpc_user and node.rpc_password go together: set both, or neither"},
        {NodeError(NodeError::Unreachable{"http://127.0.0.1:18732", "Connection refused (os error 111)"}),
         "Can't reach quorland at http://127.0.0.1:18732: Connection refused (os error 111). Start "
         "it, with listen_addr = \"127.0.0.1:18732\" under [rpc] in dizovero.toml."},
        {NodeError(NodeError::RequestFailed{"h:1", "relative URL without a base"}),
         "the request to h:1 failed: relative URL without a base. Check that node.rpc_url is "
         "quorland's [rpc] listen_addr"},
        {NodeError(NodeError::Unauthorized{"hint"}), "dizovero refused the bridge's RPC credentials: hint"},
        {NodeError(NodeError::LongPollTimeout{3600}),
         "the node held the long poll for 3600 seconds without new work"},
        {NodeError(NodeError::NoMinerAddress{}),
         "The node has no miner address: set miner_address under [mining] in dizovero.toml (for "
         "example miner_address = \"nm...\") and restart quorland"},
        {NodeError(NodeError::NotReady{"a b"}), "dizovero is still syncing (a b). Wait for it to reach the tip"},
        {NodeError(NodeError::RpcError{-32601, "getblockhash", "Method not found"}),
         "dizovero returned error -32601 to getblockhash: Method not found"},
        {NodeError(NodeError::BadResponse{"getblockchaininfo", "missing field `chain`"}),
         "could not read the response to getblockchaininfo: missing field `chain`. Check that "
         "node.rpc_url is quorland's, and that quorland and quorlan-bridge are the same release"},
        {NodeError(NodeError::UnknownChain{"testnet"}),
         "dizovero reports chain \"testnet\", which this bridge does not know. Use quorland and "
         "quorlan-bridge from the same release"},
        {NodeError(NodeError::ProxyUnusable{"all_proxy", "the URL scheme socks5 is not http", "127.0.0.1",
                                   "NO_PROXY"}),
         "all_proxy is not a usable proxy URL for the node's calls: the URL scheme socks5 is not "
         "http. Unset all_proxy, or add 127.0.0.1 to NO_PROXY"},
    };
    for (const auto& [error, text] : cases) {
        // Tracing with the expected text names the failing case. EXPECT_EQ does not stop the test,
        // so every remaining case still runs after a mismatch.
        SCOPED_TRACE(text);
        EXPECT_EQ(error.text(), text);
    }
}

TEST(NodeError, UnreachableShowsTheUrlAuthorityAsListenAddr) {
    constexpr std::pair<std::string_view, std::string_view> cases[] = {
        {"http://127.0.0.1:18732", "127.0.0.1:18732"},
        {"http://127.0.0.1:18732/", "127.0.0.1:18732"},
        {"http://127.0.0.1:18732?wallet=1", "127.0.0.1:18732"},
        {"http://127.0.0.1:18732#top", "127.0.0.1:18732"},
        {"http://user:pw@node.lan:1/rpc", "user:pw@node.lan:1"},
        {"node.lan:18732/rpc", "node.lan:18732"},
        {"http://[::1]:18732/", "[::1]:18732"},
        {"a://b://c/d", "b:"},
    };
    for (const auto& [url, authority] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(NodeError::url_authority(url), authority);
    }
}

}  // namespace
}  // namespace qb
