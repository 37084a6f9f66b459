// The patterns that pick variables by name, as the change stream takes
// them: a whole name, or a prefix followed by '*' ("motor_*"); a lone '*'
// is every variable, and no pattern at all is every variable too.
#ifndef VARSTORE_VARCTL_NAME_PATTERNS_H
#define VARSTORE_VARCTL_NAME_PATTERNS_H

#include <string>
#include <vector>

namespace varstore::varctl {

// What is wrong with a pattern ("" when nothing is).
inline std::string pattern_error(const std::string &pattern) {
  const std::size_t star = pattern.find('*');
  if (pattern.empty()) return "'' is no pattern: give a name, or a prefix and '*' ('motor_*')";
  if (star != std::string::npos && star + 1 != pattern.size()) {
    return "'" + pattern + "': a '*' only ends a pattern (a name, or a prefix and '*': 'motor_*')";
  }
  return "";
}

inline bool matches(const std::string &name, const std::string &pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return name == pattern;
}

inline bool matches_any(const std::string &name, const std::vector<std::string> &patterns) {
  if (patterns.empty()) return true;
  for (const std::string &p : patterns) {
    if (matches(name, p)) return true;
  }
  return false;
}

}  // namespace varstore::varctl

#endif
