// What the process entry hands over to once the configuration is loaded.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qb {

struct Config;

// The one-shot template check: prints its one result line on standard output and
// returns the exit status (0, 1, 3 or 4).
boost::asio::awaitable<int> template_check_main(Config config);

// The bridge's serving life: returns the exit status (0 after an interrupt, 1 on failure,
// after logging the failure). Spawned tasks run on `workers`, the worker pool.
boost::asio::awaitable<int> run_main(Config config, boost::asio::any_io_executor workers);

}  // namespace qb
