// Connecting to the node: its network is asked, never taken from the configuration.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "bridge/error.h"
#include "config/network.h"
#include "node/node_client.h"

namespace qb {

// Detects the node's network; `configured` (node.network) only guards against the wrong
// node. Logs the connection on success.
boost::asio::awaitable<std::expected<Network, Error>> connect_to_node(
    std::shared_ptr<NodeClient> client, std::optional<Network> configured);

}  // namespace qb
