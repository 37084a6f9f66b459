// The rule for a variable's name, in one home for the library, its tools and
// its front ends: an identifier (an ASCII letter or underscore, then
// letters, digits or underscores).  Its length bound (VAR_NAME_SIZE) is
// checked apart, so that a long name with a bad character is told as a bad
// name first.
#ifndef VARSTORE_COMMON_NAME_RULE_H
#define VARSTORE_COMMON_NAME_RULE_H

#include <string_view>

namespace varstore::names {

constexpr bool is_first_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool is_name_char(char c) {
  return is_first_char(c) || (c >= '0' && c <= '9');
}

// True when `text` could begin a name: empty, or an identifier's start.
constexpr bool is_name_start(std::string_view text) {
  if (text.empty()) return true;
  if (!is_first_char(text.front())) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// True when `text` is a name (of any length).
constexpr bool is_name(std::string_view text) {
  return !text.empty() && is_name_start(text);
}

}  // namespace varstore::names

#endif
