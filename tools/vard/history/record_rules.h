// Which values the archive keeps: record rules per variable name or name
// pattern.  A rule reads PATTERN=WHAT, where PATTERN is a name or a prefix
// followed by '*' (the change stream's patterns; '*' alone is every
// variable) and WHAT is one of
//   every                 every change (the default for every variable)
//   off                   none
//   deadband:D            a number only once it moved by more than D from
//                         the last value kept (the final value after 100 ms
//                         of quiet is kept too)
//   interval:S            at most one value per S seconds, the latest
//   deadband:D,interval:S both
// The most specific rule of a name governs it: an exact name before the
// longest prefix before '*'.  Each rule is one subscription of the change
// stream with that filter, so the stream's own deadband and interval do
// the work.
#ifndef VARSTORE_VARD_HISTORY_RECORD_RULES_H
#define VARSTORE_VARD_HISTORY_RECORD_RULES_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varstore::vard::history {

// The most rules, each one subscription of the stream.
inline constexpr std::size_t kMaxRules = 32;

struct RecordRule {
  std::string pattern;  // a name, a prefix ending in '*', or "*"
  bool off = false;
  double deadband = 0;  // 0: none
  int interval_ms = 0;  // 0: none
  bool operator==(const RecordRule &) const = default;
};

// The rule of a text, or nullopt with *error saying what is wrong.
std::optional<RecordRule> parse_rule(std::string_view text, std::string *error);
// The rule in its text form (as parse_rule reads it).
std::string rule_text(const RecordRule &rule);

class RecordRules {
 public:
  // The rules given; a later rule of the same pattern replaces an earlier
  // one, and "*=every" stands first unless a rule for '*' is given.
  explicit RecordRules(const std::vector<RecordRule> &given);
  const std::vector<RecordRule> &rules() const { return rules_; }
  // The index of the rule that governs name.
  std::size_t governing(std::string_view name) const;

 private:
  std::vector<RecordRule> rules_;
};

}  // namespace varstore::vard::history

#endif
