#include "base/io_error.h"

#include <system_error>

namespace qb {

std::string IoError::text() const {
    if (!os_error) return description;
    return std::system_category().message(*os_error) + " (os error " + std::to_string(*os_error) + ")";
}

}  // namespace qb
