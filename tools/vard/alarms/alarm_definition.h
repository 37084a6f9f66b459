// One variable's alarm definition: its limits (HIHI, HI, LO, LOLO, each with
// a severity), the deadband and the delays that apply to them, the integer
// states that are alarms, and the stale time.  It travels and is kept as one
// line of words (docs/alarms.md gives the grammar):
//
//   hihi=1800 hi=1600:medium deadband=10 on_delay=2s states=3:high,4:critical
//   stale=30s:low
//
// parse_definition reads such a line and checks it on its own (limits in
// order, the deadband inside the range, delays in range); check_against_type
// checks it against the variable it is for.  Nothing of a refused line is
// taken.
#ifndef VARSTORE_VARD_ALARM_DEFINITION_H
#define VARSTORE_VARD_ALARM_DEFINITION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/alarm_format.h"

namespace varstore::vard::alarms {

using varstore::alarms::Condition;
using varstore::alarms::Severity;

struct Limit {
  double value = 0;
  Severity severity = Severity::kHigh;
  bool operator==(const Limit &) const = default;
};

struct StateValue {
  std::int32_t value = 0;
  Severity severity = Severity::kHigh;
  bool operator==(const StateValue &) const = default;
};

// Bounds of what a definition may hold.
inline constexpr std::int64_t kMaxDelayMs = 24LL * 3600 * 1000;
inline constexpr std::int64_t kMinStaleMs = 100;
inline constexpr std::int64_t kMaxStaleMs = 7LL * 24 * 3600 * 1000;
inline constexpr double kMaxMagnitude = 1e300;
inline constexpr std::size_t kMaxStates = 16;

struct Definition {
  std::optional<Limit> hihi, hi, lo, lolo;
  double deadband = 0;
  std::int64_t on_delay_ms = 0;
  std::int64_t off_delay_ms = 0;
  std::vector<StateValue> states;
  std::int64_t stale_ms = 0;  // 0: no stale alarm
  Severity stale_severity = Severity::kMedium;

  bool has_limits() const { return hihi || hi || lo || lolo; }
  bool operator==(const Definition &) const = default;
};

// Reads and checks a definition line; false with a one-line reason.
bool parse_definition(std::string_view text, Definition &out, std::string &error);

// The line that parse_definition reads back as the same definition, in a
// fixed order of keys.
std::string format_definition(const Definition &d);

// Checks the definition against the variable's type (VAR_TYPE_*): limits need
// a number, states an integer.  False with a reason naming the variable.
bool check_against_type(const Definition &d, std::string_view name, int type, std::string &error);

// A duration as definitions write it: an integer with ms, s, m or h.
bool parse_duration_ms(std::string_view text, std::int64_t &ms);
std::string format_duration_ms(std::int64_t ms);

// A number as definitions and events write it: the shortest text that reads
// back as the same double.
std::string format_number(double value);
bool parse_number(std::string_view text, double &out);

}  // namespace varstore::vard::alarms

#endif
