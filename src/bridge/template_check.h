// --check-template: one pass through everything the bridge needs from the node, reported
// as one line and an exit status.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "bridge/error.h"
#include "config/config.h"

namespace qb {

// Connects, fetches one template, validates it, assembles its block and has the node
// check it as a proposal. Prints nothing; builds and owns its own NodeClient.
boost::asio::awaitable<std::expected<void, Error>> run_template_check(Config config);

// Prints the one result line on standard output and gives the exit status: 0 passed,
// 3 the node is still syncing, 4 the node cannot be reached, 1 anything else.
int check_exit_status(const std::expected<void, Error>& outcome);

}  // namespace qb
