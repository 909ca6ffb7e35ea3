/*
 * Escapes the text into one buffer with its line feed, writes it in one fwrite and then flushes.
 */
#include "base/console.h"

#include <string>

#include "base/utf8.h"

namespace qb {

void write_line(std::FILE* stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    utf8::append_printable(line, text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace qb
