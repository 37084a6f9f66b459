/*
 * Turns an alarm's definition between its one-line text and a Definition, and checks it. The
 * helpers each read one kind of value (limit, delay, state list) and put the reason for a refusal
 * in `error`. parse_definition splits the line into key=value words, fills a local Definition
 * through those helpers, then checks the rules that span several keys. format_definition goes the
 * other way. Whether a definition suits a variable's type is a separate check, which the caller
 * makes with check_against_type.
 */
#include "alarm_definition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "varstore/varstore.h"

namespace varstore::vard::alarms {

namespace {

using varstore::alarms::severity_of_word;
using varstore::alarms::severity_word;

// Splits "a:b" at its first colon; `after` is empty without one.
void split_colon(std::string_view text, std::string_view &before, std::string_view &after) {
  // Without a colon, find gives npos and substr(0, npos) is the whole text, so "1600" comes back
  // as the number with an empty severity.
  const std::size_t colon = text.find(':');
  before = text.substr(0, colon);
  after = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
}

// An empty word takes the fallback of the key, so "hi=1600" and "hi=1600:" both become high.
bool parse_severity(std::string_view word, Severity fallback, Severity &out, std::string &error) {
  if (word.empty()) {
    out = fallback;
    return true;
  }
  // A severity of none is refused even if it is a known word: the evaluator ranks severities, and
  // none stands for no alarm there.
  if (!severity_of_word(word, out) || out == Severity::kNone) {
    error = "unknown severity '" + std::string(word) + "' (low, medium, high or critical)";
    return false;
  }
  return true;
}

// Writes into `out` before all is checked. That is harmless to the caller of parse_definition, as
// `out` is part of its local Definition, which is dropped on a refusal.
bool parse_limit(std::string_view key, std::string_view text, Severity fallback, Limit &out,
                 std::string &error) {
  std::string_view number, severity;
  split_colon(text, number, severity);
  // The bound keeps later arithmetic finite: two values of 1e300, added or subtracted with a
  // deadband of up to 1e300, stay far below the largest double (about 1.8e308).
  if (!parse_number(number, out.value) || std::fabs(out.value) > kMaxMagnitude) {
    error = std::string(key) + " must be a finite number (of at most 1e300), not '" +
            std::string(number) + "'";
    return false;
  }
  return parse_severity(severity, fallback, out.severity, error);
}

// Both ends are allowed. The upper bound is written back in the message in its largest whole unit,
// so 86400000 ms reads as 24h.
bool parse_delay(std::string_view key, std::string_view text, std::int64_t most, std::int64_t &out,
                 std::string &error) {
  if (!parse_duration_ms(text, out) || out < 0 || out > most) {
    error = std::string(key) + " must be a duration from 0 to " + format_duration_ms(most) +
            " (as 500ms, 2s, 5m or 1h), not '" + std::string(text) + "'";
    return false;
  }
  return true;
}

// Reads "3:high,4:critical" item by item. An empty item between commas ("3,,4") is refused as no
// integer, while a comma at the very end leaves no text and so ends the loop.
bool parse_states(std::string_view text, std::vector<StateValue> &out, std::string &error) {
  std::set<std::int32_t> seen;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view one = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    std::string_view number, severity;
    split_colon(one, number, severity);
    StateValue state;
    const auto [end, ec] =
        std::from_chars(number.data(), number.data() + number.size(), state.value);
    // The whole item must be one integer: "3x" stops before the end, and a number beyond 32 bits
    // gives an error code.
    if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) {
      error =
          "states takes integers, as states=3:high,4:critical, not '" + std::string(number) + "'";
      return false;
    }
    if (!parse_severity(severity, Severity::kHigh, state.severity, error)) return false;
    // A value may stand only once, as a second entry could give the same state another severity.
    if (!seen.insert(state.value).second) {
      error = "state " + std::to_string(state.value) + " is listed twice";
      return false;
    }
    out.push_back(state);
  }
  if (out.empty() || out.size() > kMaxStates) {
    error = "states lists 1 to " + std::to_string(kMaxStates) + " values";
    return false;
  }
  // Sorted so that the order of writing does not matter: "4:critical,3:high" and
  // "3:high,4:critical" compare equal and are formatted alike.
  std::sort(out.begin(), out.end(),
            [](const StateValue &a, const StateValue &b) { return a.value < b.value; });
  return true;
}

// The limits that are set, from the highest to the lowest, must be strictly
// in the order HIHI > HI > LO > LOLO.
bool check_order(const Definition &d, std::string &error) {
  const std::pair<const char *, const std::optional<Limit> *> order[] = {
      {"hihi", &d.hihi}, {"hi", &d.hi}, {"lo", &d.lo}, {"lolo", &d.lolo}};
  // The last limit that was set, not the neighbouring key: with hihi=100 and lo=120 but no hi, lo
  // is held against hihi and refused.
  const char *above = nullptr;
  double above_value = 0;
  for (const auto &[key, limit] : order) {
    if (!*limit) continue;
    // Equal values are refused too, as hi=50 lo=50 fails 50 < 50.
    if (above != nullptr && !((*limit)->value < above_value)) {
      error = std::string(key) + " (" + format_number((*limit)->value) + ") must be below " +
              above + " (" + format_number(above_value) + ")";
      return false;
    }
    above = key;
    above_value = (*limit)->value;
  }
  return true;
}

// Relies on check_order having passed, so that the high limit is above the low one and their
// difference is positive.
bool check_deadband(const Definition &d, std::string &error) {
  if (d.deadband == 0) return true;
  if (!d.has_limits()) {
    error = "a deadband needs a limit";
    return false;
  }
  // The innermost limit on each side bounds the normal range, and the outer one stands in only
  // when the inner one is not set.
  const std::optional<Limit> &high = d.hi ? d.hi : d.hihi;
  const std::optional<Limit> &low = d.lo ? d.lo : d.lolo;
  // With hi=100 lo=80 deadband=20, an active HI holds down to 80, and below 80 LO is already
  // active, so no value would be normal. With limits on one side only there is no such range, and
  // the width is not checked.
  if (high && low && d.deadband >= high->value - low->value) {
    error = "the deadband (" + format_number(d.deadband) + ") is as wide as the range from " +
            format_number(low->value) + " to " + format_number(high->value) +
            " or wider: an alarm could never clear";
    return false;
  }
  return true;
}

}  // namespace

bool parse_number(std::string_view text, double &out) {
  // from_chars takes a minus sign but no plus sign, so one leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Text left over after the number is a refusal, and so are "inf" and "nan", which from_chars
  // reads. `out` may have been written even when this returns false: "12x" leaves 12 in it.
  return ec == std::errc{} && end == text.data() + text.size() && std::isfinite(out);
}

std::string format_number(double value) {
  // The shortest form of a double needs at most 24 characters, so the buffer is large enough.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  return ec == std::errc{} ? std::string(buf, end) : std::string("0");
}

// Needs a whole number directly followed by its unit: "1.5s" leaves ".5s" as the unit and is
// refused, and so is a bare "0". `ms` is written only on success.
bool parse_duration_ms(std::string_view text, std::int64_t &ms) {
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc{} || end == text.data() || number < 0) return false;
  const std::string_view unit(end, text.data() + text.size() - end);
  std::int64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s") scale = 1000;
  if (unit == "m") scale = 60'000;
  if (unit == "h") scale = 3'600'000;
  // One bound serves every unit: it is the largest number that can still be multiplied by the
  // hour's scale without overflowing 64 bits.
  if (scale == 0 || number > INT64_MAX / 3'600'000) return false;
  ms = number * scale;
  return true;
}

// Picks the largest unit that divides the time exactly, so nothing is rounded: 120000 gives 2m,
// 90000 gives 90s and 1500 gives 1500ms. Zero skips hours and minutes and is written as 0s.
std::string format_duration_ms(std::int64_t ms) {
  if (ms != 0 && ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
  if (ms != 0 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

bool parse_definition(std::string_view text, Definition &out, std::string &error) {
  Definition d;
  // The keys are views into the caller's text. Cutting `text` shorter below moves only the view,
  // so they stay valid for the whole loop.
  std::set<std::string_view> keys;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space);
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      error = "'" + std::string(word) + "' is not key=value";
      return false;
    }
    // Only the first '=' divides, and the value may be empty, which is left to the reader of the
    // key to judge.
    const std::string_view key = word.substr(0, equals), value = word.substr(equals + 1);
    if (!keys.insert(key).second) {
      error = std::string(key) + " is given twice";
      return false;
    }
    bool ok = true;
    // emplace creates the limit and the helper fills it in place. Without a severity in the text,
    // the outer limits are critical and the inner ones high.
    if (key == "hihi") {
      ok = parse_limit(key, value, Severity::kCritical, d.hihi.emplace(), error);
    } else if (key == "hi") {
      ok = parse_limit(key, value, Severity::kHigh, d.hi.emplace(), error);
    } else if (key == "lo") {
      ok = parse_limit(key, value, Severity::kHigh, d.lo.emplace(), error);
    } else if (key == "lolo") {
      ok = parse_limit(key, value, Severity::kCritical, d.lolo.emplace(), error);
    } else if (key == "deadband") {
      ok = parse_number(value, d.deadband) && d.deadband >= 0 && d.deadband <= kMaxMagnitude;
      if (!ok) error = "deadband must be a number of 0 or more, not '" + std::string(value) + "'";
    } else if (key == "on_delay") {
      ok = parse_delay(key, value, kMaxDelayMs, d.on_delay_ms, error);
    } else if (key == "off_delay") {
      ok = parse_delay(key, value, kMaxDelayMs, d.off_delay_ms, error);
    } else if (key == "states") {
      ok = parse_states(value, d.states, error);
    } else if (key == "stale") {
      std::string_view duration, severity;
      split_colon(value, duration, severity);
      ok = parse_delay(key, duration, kMaxStaleMs, d.stale_ms, error) &&
           parse_severity(severity, Severity::kMedium, d.stale_severity, error);
      // parse_delay accepts 0, but here "stale=0s" is refused, so a stale_ms of 0 can only mean
      // that the key was not given.
      if (ok && d.stale_ms < kMinStaleMs) {
        error = "stale must be at least " + format_duration_ms(kMinStaleMs);
        ok = false;
      }
    } else {
      error = "unknown key '" + std::string(key) +
              "' (hihi, hi, lo, lolo, deadband, on_delay, off_delay, states, stale)";
      ok = false;
    }
    if (!ok) return false;
  }
  // Also refuses an empty line, and one with only a deadband or delays, since nothing in it could
  // raise an alarm.
  if (!d.has_limits() && d.states.empty() && d.stale_ms == 0) {
    error = "an alarm needs a limit (hihi, hi, lo, lolo), states or stale";
    return false;
  }
  // The stale condition takes no delay, so with stale alone the delays would have no effect.
  if ((d.on_delay_ms != 0 || d.off_delay_ms != 0) && !d.has_limits() && d.states.empty()) {
    error = "delays need a limit or states";
    return false;
  }
  // The order comes first because the deadband check subtracts the low limit from the high one.
  if (!check_order(d, error) || !check_deadband(d, error)) return false;
  out = std::move(d);
  return true;
}

// Severities are written even where they equal the default, and values of 0 are left out because a
// missing key gives the same: "hi=1600 on_delay=120s" comes out as "hi=1600:high on_delay=2m".
std::string format_definition(const Definition &d) {
  std::string line;
  const auto add = [&](std::string word) {
    if (!line.empty()) line += ' ';
    line += word;
  };
  const auto limit = [&](const char *key, const std::optional<Limit> &l) {
    if (l)
      add(std::string(key) + "=" + format_number(l->value) + ":" +
          std::string(severity_word(l->severity)));
  };
  limit("hihi", d.hihi);
  limit("hi", d.hi);
  limit("lo", d.lo);
  limit("lolo", d.lolo);
  if (d.deadband != 0) add("deadband=" + format_number(d.deadband));
  if (d.on_delay_ms != 0) add("on_delay=" + format_duration_ms(d.on_delay_ms));
  if (d.off_delay_ms != 0) add("off_delay=" + format_duration_ms(d.off_delay_ms));
  if (!d.states.empty()) {
    std::string states = "states=";
    for (std::size_t i = 0; i < d.states.size(); ++i) {
      if (i > 0) states += ',';
      states += std::to_string(d.states[i].value) + ":" +
                std::string(severity_word(d.states[i].severity));
    }
    add(states);
  }
  if (d.stale_ms != 0)
    add("stale=" + format_duration_ms(d.stale_ms) + ":" +
        std::string(severity_word(d.stale_severity)));
  return line;
}

// A stale time suits any type, so a text variable can have that alone. An integer may have limits
// and states together, a real only limits.
bool check_against_type(const Definition &d, std::string_view name, int type, std::string &error) {
  if (d.has_limits() && type != VAR_TYPE_INT && type != VAR_TYPE_DOUBLE) {
    error = "limits need a number, and " + std::string(name) + " holds text";
    return false;
  }
  if (!d.states.empty() && type != VAR_TYPE_INT) {
    error = "states need an integer, and " + std::string(name) + " holds " +
            (type == VAR_TYPE_DOUBLE ? "a real" : "text");
    return false;
  }
  return true;
}

}  // namespace varstore::vard::alarms
