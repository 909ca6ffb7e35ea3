/*
 * Rethrows the stored exception to read its what(); any other exception gets a fixed text.
 */
#include "base/exception_text.h"

namespace qb {

std::string exception_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace qb
