#include "base/console.h"

#include "base/utf8.h"

namespace qb {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    utf8::append_printable(out, text);
    return out;
}

void write_line(std::FILE* stream, std::string_view text) {
    std::string line = printable(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace qb
