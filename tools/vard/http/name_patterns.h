// Lists of names and prefixes, as a subscription takes them: "motor_speed",
// "motor_*" (a prefix), "*" (everything).
#ifndef VARSTORE_HTTP_NAME_PATTERNS_H
#define VARSTORE_HTTP_NAME_PATTERNS_H

#include <string>
#include <string_view>
#include <vector>

namespace varstore::vard::http {

class NamePatterns {
 public:
  NamePatterns() = default;  // matches everything
  explicit NamePatterns(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  bool empty() const { return patterns_.empty(); }
  const std::vector<std::string> &patterns() const { return patterns_; }
  // An empty list matches every name.
  bool matches(std::string_view name) const;

 private:
  std::vector<std::string> patterns_;
};

}  // namespace varstore::vard::http

#endif
