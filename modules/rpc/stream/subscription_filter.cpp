/*
 * Turns the frames of a subscribe request into a filter and tests names against it.
 * parse_subscription() decodes the parameters, has pattern_ok() check each pattern and sorts it
 * into exact names, prefixes or everything, which matches() then consults. When parsing returns
 * false, the filter may be partly filled and must not be used.
 */
#include "stream/subscription_filter.h"

#include <cmath>

#include "common/event_format.h"

namespace varstore::rpc {

namespace {

// The deadband and interval are bounded so that arithmetic on them stays
// finite: a deadband up to 1e300, an interval up to one day.
using events::kMaxDeadband;
using events::kMaxIntervalMs;

bool pattern_ok(std::string_view pattern, std::string &error) {
  if (pattern.empty()) {
    error = "an empty pattern";
    return false;
  }
  if (pattern.size() > events::kMaxPatternLength) {
    error = "a pattern longer than 31 bytes";
    return false;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 != pattern.size()) {
      error = "a '*' that is not at the end of its pattern";
      return false;
    }
    // Allows the visible ASCII characters, so a space is refused. A closing '*' (0x2a) lies within
    // the range.
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      error = "a pattern with a byte that no name holds";
      return false;
    }
  }
  return true;
}

}  // namespace

bool SubscriptionFilter::matches(std::string_view name) const {
  if (all) return true;
  if (names.count(std::string(name)) != 0) return true;
  for (const std::string &prefix : prefixes) {
    // A name shorter than the prefix yields a shorter piece and does not match. "temp*" is stored
    // as "temp" and matches "temp" and "temp1".
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool parse_subscription(const std::vector<std::string_view> &frames, std::uint32_t &token,
                        SubscriptionFilter &filter, std::string &error) {
  filter = SubscriptionFilter{};
  if (frames.empty() || (frames[0].size() != events::kParametersSize &&
                         frames[0].size() != events::kParametersWithFlagsSize)) {
    error = "the parameters frame must hold 16 or 20 bytes";
    return false;
  }
  // Token at byte 0, interval at 4, deadband at 8, flags at 16. The size check above keeps these
  // reads inside the frame.
  const auto *p = reinterpret_cast<const unsigned char *>(frames[0].data());
  token = events::get_le<std::uint32_t>(p);
  const auto interval = events::get_le<std::int32_t>(p + 4);
  const double deadband = events::get_f64(p + 8);
  const std::uint32_t flags = frames[0].size() == events::kParametersWithFlagsSize
                                  ? events::get_le<std::uint32_t>(p + 16)
                                  : 0;
  // Flags of 3 turn both options on; 4 is refused, not ignored.
  if ((flags & ~events::kKnownFlags) != 0) {
    error = "unknown flags in the parameters (only 1, the final value after quiet, and 2, alarms)";
    return false;
  }
  filter.final_after_quiet = (flags & events::kFlagFinalAfterQuiet) != 0;
  filter.alarms = (flags & events::kFlagAlarms) != 0;
  if (interval < 0 || interval > kMaxIntervalMs) {
    error = "the interval must be 0 to 86400000 ms";
    return false;
  }
  // NaN compares false with both bounds, so only isfinite() stops it.
  if (!std::isfinite(deadband) || deadband < 0 || deadband > kMaxDeadband) {
    error = "the deadband must be a finite number from 0 to 1e300";
    return false;
  }
  filter.interval_ms = interval;
  filter.deadband = deadband;
  // frames is not empty here, so the subtraction cannot wrap.
  if (frames.size() - 1 > events::kMaxPatterns) {
    error = "more than 1024 patterns";
    return false;
  }
  filter.all = frames.size() == 1;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const std::string_view pattern = frames[i];
    // Also refuses an empty pattern, on which back() below would be undefined. Patterns after a
    // "*" are still checked.
    if (!pattern_ok(pattern, error)) return false;
    if (pattern == "*") {
      filter.all = true;
    } else if (pattern.back() == '*') {
      filter.prefixes.emplace_back(pattern.substr(0, pattern.size() - 1));
    } else {
      filter.names.emplace(pattern);
    }
  }
  // matches() returns before it looks at the lists when all is set, so they would only take
  // memory.
  if (filter.all) {
    filter.names.clear();
    filter.prefixes.clear();
  }
  return true;
}

}  // namespace varstore::rpc
