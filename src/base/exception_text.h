// What an exception says, for the log line of a task or session that it ended.
#pragma once

#include <exception>
#include <string>

namespace qb {

// The exception's what(), or a fixed text for one that is not a std::exception.
std::string exception_text(std::exception_ptr failure);

}  // namespace qb
