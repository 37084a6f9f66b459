#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace varstore::platform {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the run of decimal digits at p.
size_t digit_run(const char *p) {
  size_t n = 0;
  while (is_digit(p[n])) ++n;
  return n;
}

// Whether a decimal real of the grammar of text_kind, whose value is out of
// the range of double, is too small rather than too large: the decimal
// exponent of its first nonzero digit is negative.  (The sign of the
// exponent part alone does not tell: 0.000...01 has none, 1000...0e-5 may
// still overflow.)
bool underflows(const char *first, const char *last) {
  const char *p = first;
  if (p != last && (*p == '+' || *p == '-')) ++p;
  // Decimal exponent of the first nonzero digit, leaving the exponent part
  // aside; every exponent is kept within +-1e15 so that nothing overflows.
  constexpr int64_t kBound = 1'000'000'000'000'000;
  int64_t lead = 0;
  bool nonzero = false;
  int64_t position = 0;  // digits of the integer part seen
  const char *q = p;
  for (; q != last && is_digit(*q); ++q) {
    if (!nonzero && *q != '0') {
      nonzero = true;
      lead = -position;  // fixed once the integer part's length is known
    }
    if (position < kBound) ++position;
  }
  if (nonzero) lead += position - 1;
  if (q != last && *q == '.') {
    int64_t depth = 0;
    for (++q; q != last && is_digit(*q); ++q) {
      if (depth < kBound) ++depth;
      if (!nonzero && *q != '0') {
        nonzero = true;
        lead = -depth;
      }
    }
  }
  if (!nonzero) return true;  // zero is never out of range; treated as tiny
  int64_t exponent = 0;
  if (q != last && (*q == 'e' || *q == 'E')) {
    ++q;
    bool negative = q != last && *q == '-';
    if (q != last && (*q == '+' || *q == '-')) ++q;
    for (; q != last && is_digit(*q); ++q) {
      if (exponent < kBound) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent < 0;
}

// Parses a decimal real of the grammar of text_kind, the whole of
// [first, last), independently of the process locale.
bool parse_real(const char *first, const char *last, double *out) {
  // from_chars takes no leading '+'.
  if (first != last && *first == '+') ++first;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ptr != last) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow has no finite value; underflow reads as the nearest
    // representable value, as strtod would give it.
    if (!underflows(first, last)) return false;
    value = *first == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(value)) return false;
  *out = value;
  return true;
}

}  // namespace

void text_copy(char *dst, const char *src) {
  std::memcpy(dst, src, std::strlen(src) + 1);
}

void text_copy_n(char *dst, const char *src, size_t size) {
  size_t n = text_length_in(src, size - 1);
  std::memmove(dst, src, n);  // src may be dst itself
  dst[n] = '\0';
}

size_t text_length_in(const char *field, size_t size) {
  const void *nul = std::memchr(field, '\0', size);
  return nul == nullptr ? size : static_cast<size_t>(static_cast<const char *>(nul) - field);
}

TextKind text_number(const char *text, int32_t *integer, double *real) {
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  size_t int_digits = digit_run(p);
  const char *q = p + int_digits;
  if (*q == '\0') {
    if (int_digits == 0) return kTextPlain;
    // Pure integer text: int32 when it fits, else a real.
    const char *first = text[0] == '+' ? text + 1 : text;
    int32_t value = 0;
    auto [ptr, ec] = std::from_chars(first, q, value, 10);
    if (ec == std::errc() && ptr == q) {
      *integer = value;
      return kTextInteger;
    }
    return parse_real(text, q, real) ? kTextReal : kTextPlain;
  }
  size_t frac_digits = 0;
  if (*q == '.') {
    ++q;
    frac_digits = digit_run(q);
    q += frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return kTextPlain;
  if (*q == 'e' || *q == 'E') {
    ++q;
    if (*q == '+' || *q == '-') ++q;
    size_t exp_digits = digit_run(q);
    if (exp_digits == 0) return kTextPlain;
    q += exp_digits;
  }
  if (*q != '\0') return kTextPlain;
  return parse_real(text, q, real) ? kTextReal : kTextPlain;
}

TextKind text_kind(const char *text) {
  int32_t i = 0;
  double d = 0.0;
  return text_number(text, &i, &d);
}

int32_t real_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);  // truncates toward zero
}

size_t format_real(char *buf, size_t size, double value) {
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
    if (back == value || precision == 17) return static_cast<size_t>(p2 - buf);
  }
  buf[0] = '\0';
  return 0;
}

size_t format_int(char *buf, size_t size, int32_t value) {
  auto [ptr, ec] = std::to_chars(buf, buf + size - 1, value);
  if (ec != std::errc()) ptr = buf;
  *ptr = '\0';
  return static_cast<size_t>(ptr - buf);
}

}  // namespace varstore::platform
