// The lines the program writes on its standard streams outside the log: the template
// check's result, start-up errors and the fatal line. Their texts can carry outside words
// (the node's, a file's, the command line's), so control characters are escaped as the log
// escapes them: each line stays one line and cannot drive the operator's terminal.
#pragma once

#include <cstdio>
#include <string_view>

namespace qb {

// Writes the text with its control characters escaped (`\n`, `\u{1b}`) and invalid UTF-8
// shown as U+FFFD, then a line feed, and flushes the stream.
void write_line(std::FILE* stream, std::string_view text);

}  // namespace qb
