#include <cstdio>

#include "bridge/entry.h"

namespace qb {

boost::asio::awaitable<int> run_main(Config&&, boost::asio::any_io_executor) {
    std::fputs("serving miners is not built yet\n", stderr);
    co_return 1;
}

}  // namespace qb
