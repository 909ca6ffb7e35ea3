/*
 * Gives the fixed-text error for an over-long file and renders any IoError as text for the user.
 */
#include "base/io_error.h"

#include <system_error>

namespace qb {

IoError IoError::longer_than(std::size_t limit) {
    return IoError{std::nullopt, "the file goes on past " + std::to_string(limit) + " bytes, more than the bridge reads"};
}

std::string IoError::text() const {
    // Program-found failures carry their own text; the errno path ignores description entirely.
    if (!os_error) return description;
    return std::system_category().message(*os_error) + " (os error " + std::to_string(*os_error) + ")";
}

}  // namespace qb
