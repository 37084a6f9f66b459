// Whole decimal numbers within bounds, as settings from the environment take
// them: the whole text is the number (blanks before it aside; no unit, no
// trailing text), and a number outside [low, high] is refused rather than
// clamped.
#ifndef VARSTORE_COMMON_BOUNDED_NUMBER_H
#define VARSTORE_COMMON_BOUNDED_NUMBER_H

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace varstore::common {

// The number, or nothing for a null or empty text, a text that is not a whole
// decimal number, or one outside [low, high].
inline std::optional<long long> bounded_number(const char *text, long long low, long long high) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const int saved = errno;
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  const bool ok = errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
  errno = saved;
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace varstore::common

#endif
