/*
 * Maps Asio error codes to IoErrors: system codes by number, others by message.
 */
#include "base/asio_text.h"

namespace qb {

IoError io_error(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return IoError::from_errno(error.value());
    return IoError{std::nullopt, error.message()};
}

}  // namespace qb
