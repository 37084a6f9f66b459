// Checks for numeric flags, with messages that a user can read.
#ifndef VARSTORE_VARCTL_NUMBER_CHECKS_H
#define VARSTORE_VARCTL_NUMBER_CHECKS_H

#include <CLI/CLI.hpp>
#include <cmath>
#include <string>

namespace varstore::varctl {

// The longest duration any flag takes: the client library counts waits in
// milliseconds in an int, so 2147483 s (about 24.8 days) is the most that
// fits; more would wrap around to a wait of a few milliseconds.
inline constexpr double kMaxSeconds = 2147483;

// A number of seconds above 0 (or from 0, with allow_zero), at most
// kMaxSeconds.
// The number that the whole text spells, or NaN (which no range holds).
inline double whole_number(const std::string &text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  return used == text.size() && used != 0 ? value : std::nan("");
}

inline CLI::Validator seconds_check(bool allow_zero) {
  return CLI::Validator(
      [allow_zero](const std::string &text) -> std::string {
        const double value = whole_number(text);
        const bool good = value <= kMaxSeconds && (allow_zero ? value >= 0 : value > 0);
        return good ? std::string()
                    : "'" + text + "' is not a number of seconds " +
                          (allow_zero ? "from 0" : "above 0") +
                          " to 2147483 (the limit, about 24 days)";
      },
      "");
}

// The largest deadband the change stream takes: bounded so that the
// server's arithmetic on it stays finite.
inline constexpr double kMaxDeadband = 1e300;

inline CLI::Validator deadband_check() {
  return CLI::Validator(
      [](const std::string &text) -> std::string {
        const double value = whole_number(text);
        const bool good = value >= 0 && value <= kMaxDeadband;
        return good ? std::string() : "'" + text + "' is not a deadband: a number from 0 to 1e300";
      },
      "");
}

inline CLI::Validator count_check() {
  return CLI::Validator(
      [](const std::string &text) -> std::string {
        const bool good =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        return good ? std::string() : "'" + text + "' is not a count of 0 or more";
      },
      "");
}

}  // namespace varstore::varctl

#endif
