/*
 * Parses record rules, prints them and picks the one that governs a variable. parse_rule() turns
 * one flag text into a rule or an error. RecordRules keeps one rule per pattern behind a default
 * that matches every name, and governing() returns the index of the most specific match.
 */
#include "record_rules.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "common/event_format.h"

namespace varstore::vard::history {

namespace {

bool valid_pattern(std::string_view p) {
  if (p.empty() || p.size() > events::kMaxPatternLength) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // This also refuses blanks and control characters, which keeps a list of rules separated by
    // spaces readable.
    if (p[i] < '!' || p[i] > '~') return false;
    if (p[i] == '*' && i + 1 != p.size()) return false;
  }
  return true;
}

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "5x" and an empty text fail, and so do "inf" and "nan",
  // which from_chars accepts.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// How specific a pattern is: an exact name above every prefix, a longer
// prefix above a shorter one.
std::size_t rank(const std::string &pattern) {
  // The prefix "tank*" ranks 4 and "*" ranks 0, while an exact name gets a rank no prefix can
  // reach. The pattern must not be empty, as back() needs a character.
  return pattern.back() == '*' ? pattern.size() - 1 : events::kMaxPatternLength + 1;
}

bool matches(const std::string &pattern, std::string_view name) {
  if (pattern.back() != '*') return name == pattern;
  // substr() clamps to the name's length, so a name shorter than the prefix simply compares
  // unequal; "tank*" also matches "tank".
  return name.substr(0, pattern.size() - 1) ==
         std::string_view(pattern).substr(0, pattern.size() - 1);
}

}  // namespace

std::optional<RecordRule> parse_rule(std::string_view text, std::string *error) {
  // The first '=' divides the text, so a pattern cannot contain one.
  const std::size_t equals = text.find('=');
  const std::string whole(text);
  if (equals == std::string_view::npos) {
    *error = "'" + whole + "' is not a record rule PATTERN=every|off|deadband:D|interval:S";
    return std::nullopt;
  }
  RecordRule rule;
  rule.pattern = std::string(text.substr(0, equals));
  if (!valid_pattern(rule.pattern)) {
    *error = "'" + rule.pattern +
             "' is not a name pattern (1 to 31 characters from ! to ~, '*' only at the end)";
    return std::nullopt;
  }
  std::string_view what = text.substr(equals + 1);
  if (what == "every") return rule;
  if (what == "off") {
    rule.off = true;
    return rule;
  }
  bool any = false;
  // "deadband:0.5,interval:2" takes two rounds and sets 0.5 and 2000 ms. After a trailing comma
  // one more round sees an empty part and refuses it.
  for (bool more = !what.empty(); more;) {
    const std::size_t comma = what.find(',');
    const std::string_view part = what.substr(0, comma);
    more = comma != std::string_view::npos;  // a part follows, if only an empty one
    what = more ? what.substr(comma + 1) : std::string_view();
    const std::size_t colon = part.find(':');
    const std::string_view key = part.substr(0, colon);
    const double value =
        colon == std::string_view::npos ? -1 : number(part.substr(colon + 1)).value_or(-1);
    if (key == "deadband" && value > 0 && value <= events::kMaxDeadband) {
      rule.deadband = value;
    } else if (key == "interval" && value >= 0.001 && value * 1000 <= events::kMaxIntervalMs) {
      rule.interval_ms = static_cast<int>(std::lround(value * 1000));
    } else {
      *error = "'" + std::string(part) + "' in rule '" + whole +
               "' is not deadband:D (above 0) or interval:S (seconds, 0.001 to 86400)";
      return std::nullopt;
    }
    any = true;
  }
  if (!any) {
    *error = "rule '" + whole + "' says nothing to record: every, off, deadband:D or interval:S";
    return std::nullopt;
  }
  return rule;
}

std::string rule_text(const RecordRule &rule) {
  std::ostringstream out;
  out << rule.pattern << '=';
  if (rule.off) return out.str() + "off";
  if (rule.deadband == 0 && rule.interval_ms == 0) return out.str() + "every";
  if (rule.deadband > 0) out << "deadband:" << rule.deadband;
  if (rule.deadband > 0 && rule.interval_ms > 0) out << ',';
  // Back from milliseconds to the seconds that parse_rule() reads: 250 prints as interval:0.25.
  if (rule.interval_ms > 0) out << "interval:" << rule.interval_ms / 1000.0;
  return out.str();
}

RecordRules::RecordRules(const std::vector<RecordRule> &given) {
  RecordRule every;
  every.pattern = "*";
  // The default sits at index 0 and a given "*" rule replaces it in place, so some rule always
  // matches. For a repeated pattern the last one wins and keeps the first one's position.
  rules_.push_back(every);
  for (const RecordRule &rule : given) {
    bool replaced = false;
    for (RecordRule &held : rules_) {
      if (held.pattern == rule.pattern) {
        held = rule;
        replaced = true;
      }
    }
    if (!replaced) rules_.push_back(rule);
  }
}

std::size_t RecordRules::governing(std::string_view name) const {
  std::size_t best = 0, best_rank = 0;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!matches(rules_[i].pattern, name)) continue;
    const std::size_t r = rank(rules_[i].pattern);
    // Two different patterns of equal rank cannot both match one name, so the order of the rules
    // does not affect the choice. For "tank.level", "tank.*" (5) beats "tank*" (4).
    if (r >= best_rank) {
      best = i;
      best_rank = r;
    }
  }
  return best;
}

}  // namespace varstore::vard::history
