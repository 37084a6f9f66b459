// Durations as people type them on a command line: a number of seconds, or
// a number with a unit s, m, h or d ("90", "15m", "1.5h", "30d").  vard's
// retention and varctl's ranges read them alike.
#ifndef VARSTORE_COMMON_DURATION_TEXT_H
#define VARSTORE_COMMON_DURATION_TEXT_H

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace varstore::common {

// The seconds of a duration from 0 to `most`; nullopt for anything else.
inline std::optional<double> duration_seconds(std::string_view text, double most = 1e10) {
  if (text.empty()) return std::nullopt;
  double unit = 1;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      unit = 0;
  }
  if (unit != 0) {
    text.remove_suffix(1);
  } else {
    unit = 1;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0 || value * unit > most)
    return std::nullopt;
  return value * unit;
}

}  // namespace varstore::common

#endif
