#include <cstdio>

#include "bridge/entry.h"

namespace qb {

boost::asio::awaitable<int> run_main(Config&&) {
    std::fputs("serving miners is not built yet\n", stderr);
    co_return 1;
}

}  // namespace qb
