#include <cstdio>

#include "bridge/entry.h"

namespace qb {

boost::asio::awaitable<int> template_check_main(const Config&) {
    std::fputs("the template check is not built yet\n", stdout);
    std::fflush(stdout);
    co_return 1;
}

}  // namespace qb
