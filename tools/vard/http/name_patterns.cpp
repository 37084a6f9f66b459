/*
 * Tests a name against a pattern list: motor_* compares the first six characters, while a pattern
 * without a final star needs the whole name.
 */
#include "name_patterns.h"

namespace varstore::vard::http {

bool NamePatterns::matches(std::string_view name) const {
  if (patterns_.empty()) return true;
  for (const std::string &p : patterns_) {
    if (!p.empty() && p.back() == '*') {
      if (name.substr(0, p.size() - 1) == std::string_view(p).substr(0, p.size() - 1)) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

}  // namespace varstore::vard::http
