// How varctl shows things: result codes, the list table, time stamps.
#ifndef VARSTORE_VARCTL_OUTPUT_H
#define VARSTORE_VARCTL_OUTPUT_H

#include <string>
#include <vector>

namespace varstore::varctl {

// "locked (-984)"
std::string code_text(int code);

// The text with control characters and backslashes written as escapes
// (\n, \t, \x1b, \\), so that one value stays on one line of a table.
std::string escape_control(const std::string &text);

// Local time to the millisecond: 2026-01-31 12:00:00.123
std::string time_stamp();

// Rows in columns as wide as their widest cell on a terminal (see
// text_width.h), two blanks apart; no line ends in blanks.
std::string format_rows(const std::vector<std::vector<std::string>> &rows);

// format_rows with a header row first.
std::string format_table(const std::vector<std::string> &header,
                         const std::vector<std::vector<std::string>> &rows);

}  // namespace varstore::varctl

#endif
