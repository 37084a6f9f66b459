/*
 * Turns result codes, values and rows of cells into the text that varctl prints. Tables are laid
 * out in two passes, column widths first and padded text second, and format_table joins in by
 * placing the header as one more row. format_rows takes cells as they come, so a cell with a line
 * break has to go through escape_control beforehand.
 */
#include "output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "text_width.h"
#include "varstore/client.h"

namespace varstore::varctl {

std::string code_text(int code) {
  return std::string(varc_result_word(code)) + " (" + std::to_string(code) + ")";
}

std::string escape_control(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      // Doubling the backslash keeps the result unambiguous: a backslash followed by n gives \\n,
      // a line break gives \n.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string time_stamp() {
  return varstore::platform::local_time_text();
}

std::string format_rows(const std::vector<std::vector<std::string>> &rows) {
  std::vector<std::size_t> widths;
  for (const auto &row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  }
  std::string out;
  for (const auto &row : rows) {
    std::string text;
    for (std::size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      // In a column 5 wide, the cell ab gets 5 - 2 + 2 = 5 blanks.
      if (i + 1 < row.size()) text += std::string(widths[i] - display_width(row[i]) + 2, ' ');
    }
    // For a row of blanks only, npos + 1 wraps to 0 and an empty line remains.
    text.erase(text.find_last_not_of(' ') + 1);  // an empty last cell leaves no blanks
    out += text + "\n";
  }
  return out;
}

std::string format_table(const std::vector<std::string> &header,
                         const std::vector<std::vector<std::string>> &rows) {
  std::vector<std::vector<std::string>> all;
  all.reserve(rows.size() + 1);
  all.push_back(header);
  all.insert(all.end(), rows.begin(), rows.end());
  return format_rows(all);
}

}  // namespace varstore::varctl
