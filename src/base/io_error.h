// An I/O failure as the user sees it: the system's description and its error number,
// or a fixed description where the failure did not come from the system.
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

namespace qb {

struct IoError {
    // The errno value; nullopt for failures found by the program (e.g. bad UTF-8).
    std::optional<int> os_error;
    // Used only when `os_error` is empty.
    std::string description;

    static IoError from_errno(int error) { return IoError{error, {}}; }
    static IoError invalid_utf8() { return IoError{std::nullopt, "stream did not contain valid UTF-8"}; }
    // A file that goes on past what the program reads of it (/dev/zero, a FIFO fed forever).
    static IoError longer_than(std::size_t limit);

    bool not_found() const { return os_error == ENOENT; }

    // "No such file or directory (os error 2)".
    std::string text() const;

    bool operator==(const IoError&) const = default;
};

}  // namespace qb
