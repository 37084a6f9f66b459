/*
 * Copies bounded text and turns numbers into text with to_chars, which ignores the locale. Results
 * end with a NUL, for which the bounded functions hold back one byte.
 */
#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace varstore::platform {

void text_copy(char *dst, const char *src) {
  std::memcpy(dst, src, std::strlen(src) + 1);
}

void text_copy_n(char *dst, const char *src, size_t size) {
  // A size of 0 would wrap around here, so it must be at least 1.
  size_t n = text_length_in(src, size - 1);
  std::memmove(dst, src, n);  // src may be dst itself
  dst[n] = '\0';
}

size_t text_length_in(const char *field, size_t size) {
  const void *nul = std::memchr(field, '\0', size);
  return nul == nullptr ? size : static_cast<size_t>(static_cast<const char *>(nul) - field);
}

size_t format_real(char *buf, size_t size, double value) {
  // 1e300 needs 310 characters in this form, so a 32-byte buffer sends it to the loop below.
  auto [ptr, ec] = std::to_chars(buf, buf + size - 1, value, std::chars_format::fixed, 8);
  if (ec == std::errc()) {
    *ptr = '\0';
    return static_cast<size_t>(ptr - buf);
  }
  for (int precision = 15; precision <= 17; ++precision) {
    auto [p2, ec2] =
        std::to_chars(buf, buf + size - 1, value, std::chars_format::general, precision);
    if (ec2 != std::errc()) continue;
    *p2 = '\0';
    double back = 0.0;
    std::from_chars(buf, p2, back);
    // Seventeen digits identify any double, so the last round needs no comparison.
    if (back == value || precision == 17) return static_cast<size_t>(p2 - buf);
  }
  buf[0] = '\0';
  return 0;
}

size_t format_int(char *buf, size_t size, int32_t value) {
  auto [ptr, ec] = std::to_chars(buf, buf + size - 1, value);
  // A number that does not fit gives an empty text of length 0.
  if (ec != std::errc()) ptr = buf;
  *ptr = '\0';
  return static_cast<size_t>(ptr - buf);
}

}  // namespace varstore::platform
