/*
 * Asks the node which network it is on and fails on a detection error or when a configured network
 * disagrees. Otherwise it logs the node's URL, network and height and returns the detected
 * network.
 */
#include "bridge/node_connection.h"

#include <fmt/format.h>

#include "log/log.h"

namespace qb {

boost::asio::awaitable<std::expected<Network, Error>> connect_to_node(
    std::shared_ptr<NodeClient> client, std::optional<Network> configured) {
    auto detected = co_await detect_network(client);
    if (!detected) co_return std::unexpected(Error(std::move(detected.error())));
    // With no configured network, any network the node reports is accepted.
    if (configured && *configured != detected->network)
        co_return std::unexpected(Error(Error::NetworkMismatch{*configured, detected->network}));
    LOG_INFO(log::MAIN, fmt::format("Connected to quorland at {}: {}, height {}", client->url(),
                                    detected->network, detected->info.blocks));
    co_return detected->network;
}

}  // namespace qb
