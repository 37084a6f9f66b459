// The text of a key file: one z85 key a line, blanks around it ignored,
// blank lines and lines starting with '#' aside.  The server reads its
// secret key and its list of client keys this way, the client its keys.
#ifndef VARSTORE_COMMON_KEY_TEXT_H
#define VARSTORE_COMMON_KEY_TEXT_H

#include <cstddef>
#include <string_view>

namespace varstore::common {

// Length of a CURVE key in z85 text.
inline constexpr std::size_t kZ85KeyLength = 40;

inline std::string_view trim_key_line(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Calls take(line, number) for each line that is neither blank nor a
// comment, numbering lines from 1; stops at the first take that returns
// false, and returns false then.
template <typename Take>
bool for_each_key_line(std::string_view content, Take take) {
  int number = 0;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = trim_key_line(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (!take(line, number)) return false;
  }
  return true;
}

}  // namespace varstore::common

#endif
