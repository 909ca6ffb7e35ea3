// connect_to_node against a scripted node: the network comes from the node, and
// node.network only guards against the wrong one.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/node_connection.h"
#include "config/config.h"
#include "log/log.h"
#include "node/node_client.h"
#include "tests/unit/node/scripted_server.h"

namespace qb {
namespace {

using testing::json_reply;
using testing::Reply;
using testing::run_awaitable;
using testing::ScriptedServer;
using testing::SeenRequest;

// A 64-hex-digit block 0 hash that differs from TESTNET_GENESIS_HASH, so a "test" chain that has
// it is taken for Regtest.
constexpr std::string_view OTHER_GENESIS =
    "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206";

// A node on `chain` whose block 0 hashes to `genesis` (an empty text makes getblockhash fail).
ScriptedServer node_on(std::string chain, std::string genesis) {
    // The handler captures chain and genesis by copy because the server outlives this call. Every
    // request other than getblockchaininfo is answered as the getblockhash for block 0.
    return ScriptedServer([=](const SeenRequest& request) {
        auto method = nlohmann::json::parse(request.body)["method"].get<std::string>();
        if (method == "getblockchaininfo")
            return json_reply(nlohmann::json{{"result", {{"chain", chain}, {"blocks", 7}}}}.dump());
        // This error -8 is what the row for a test chain whose block 0 cannot be read expects to
        // see passed through to its text.
        if (genesis.empty())
            return json_reply(R"({"error":{"code":-8,"message":"Block height out of range"}})");
        return json_reply(nlohmann::json{{"result", genesis}}.dump());
    });
}

struct Case {
    std::string_view name;
    std::string_view chain;
    std::string_view genesis;
    std::optional<Network> configured;
    // the network given, or the error's text
    std::variant<Network, std::string_view> outcome;
};

TEST(ConnectToNode, DetectsTheNetworkAndGuardsAgainstTheWrongOne) {
    const std::string testnet_genesis(TESTNET_GENESIS_HASH);
    // A "test" chain is told apart by its block 0 hash: the Testnet genesis gives Testnet, and any
    // other hash gives Regtest. The main and regtest rows succeed with no hash to serve, so their
    // outcome does not depend on block 0. Chain names must match exactly, so "testnet", an empty
    // name and "Main" are all refused. A configured network only checks the detected one and never
    // replaces it.
    const Case cases[] = {
        {"main, unset", "main", "", std::nullopt, Network::Mainnet},
        {"regtest, unset", "regtest", "", std::nullopt, Network::Regtest},
        {"test with the Testnet genesis", "test", TESTNET_GENESIS_HASH, std::nullopt, Network::Testnet},
        {"test with another genesis", "test", OTHER_GENESIS, std::nullopt, Network::Regtest},
        {"equal to the configured", "main", "", Network::Mainnet, Network::Mainnet},
        {"different from the configured", "main", "", Network::Testnet,
         "node.network in the bridge config says Testnet, but quorland is on Mainnet: remove "
         "node.network from the bridge config, or point node.rpc_url at a Testnet node"},
        {"test whose block 0 cannot be read", "test", "", std::nullopt,
         "dizovero returned error -8 to getblockhash: Block height out of range"},
        {"unknown chain", "testnet", "", std::nullopt,
         "dizovero reports chain \"testnet\", which this bridge does not know. Use quorland and "
         "quorlan-bridge from the same release"},
        {"empty chain", "", "", std::nullopt,
         "dizovero reports chain \"\", which this bridge does not know. Use quorland and "
         "quorlan-bridge from the same release"},
        {"chain in another case", "Main", "", std::nullopt,
         "dizovero reports chain \"Main\", which this bridge does not know. Use quorland and "
         "quorlan-bridge from the same release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink takes the mutex so that lines written from any thread are appended one at a
        // time.
        std::mutex mutex;
        std::vector<std::string> lines;
        // The sink is installed anew for each case, so lines holds only this case's output.
        log::install(log::Settings{.filter = *log::parse_filter("info"), .color = false,
                                   .sink = [&](std::string_view line) {
                                       std::lock_guard lock(mutex);
                                       lines.emplace_back(line);
                                   }});
        auto server = node_on(std::string(c.chain), std::string(c.genesis));
        NodeConfig config;
        config.rpc_url = server.url("/");
        config.rpc_user = "u";
        config.rpc_password = "p";
        auto client = *new_node_client(config);
        auto result = run_awaitable(connect_to_node(client, c.configured));

        std::vector<std::string> connected;
        // Keeps each matching line from "Connected" on and drops the prefix before it.
        for (const auto& line : lines)
            if (line.find(" INFO quorlan_bridge: Connected to quorland at ") != std::string::npos)
                connected.push_back(line.substr(line.find("Connected")));
        // A success logs exactly one Connected line, naming the URL, the network and height 7 from
        // getblockchaininfo. A refusal logs none, so the line comes only after the network is
        // settled.
        if (const auto* network = std::get_if<Network>(&c.outcome)) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, *network);
            ASSERT_EQ(connected.size(), 1u);
            EXPECT_EQ(connected[0], fmt::format("Connected to quorland at {}: {}, height 7\n",
                                                server.url("/"), *network));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), std::get<std::string_view>(c.outcome));
            EXPECT_TRUE(connected.empty());
        }
    }
}

}  // namespace
}  // namespace qb
