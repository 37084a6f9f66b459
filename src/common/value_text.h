// The rule that decides the type of a value written as text, the library's
// own (a set_var, a setd_var, an initial value, a file's record): a text
// that reads as an int32 is an integer; one that reads as any other finite
// decimal real is a real, unless it lies within 1e-10 of the whole number
// it truncates to, which makes it that integer ("2.0", "1e3" and "1e-400"
// are integers); everything else is a text.  varctl and the Python client
// decide a type by this rule, and tests/support/value_types.json holds the
// cases that the library's, varctl's and the Python client's tests all
// read.  Independent of the process locale; no system call.
#ifndef VARSTORE_COMMON_VALUE_TEXT_H
#define VARSTORE_COMMON_VALUE_TEXT_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

#include "varstore/varstore.h"

namespace varstore::common {

// Kinds of text as text_kind classifies them.
enum TextKind : std::int32_t {
  kTextPlain = 0,    // not a number
  kTextInteger = 1,  // optional sign and decimal digits, within int32
  kTextReal = 2,     // any other decimal floating-point number with a finite value
};

namespace value_text_detail {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the run of decimal digits at p.
inline std::size_t digit_run(const char *p) {
  std::size_t n = 0;
  while (is_digit(p[n])) ++n;
  return n;
}

// Whether a decimal real of the grammar of text_kind, whose value is out of
// the range of double, is too small rather than too large: the decimal
// exponent of its first nonzero digit is negative.  (The sign of the
// exponent part alone does not tell: 0.000...01 has none, 1000...0e-5 may
// still overflow.)
inline bool underflows(const char *first, const char *last) {
  const char *p = first;
  if (p != last && (*p == '+' || *p == '-')) ++p;
  // Decimal exponent of the first nonzero digit, leaving the exponent part
  // aside; every exponent is kept within +-1e15 so that nothing overflows.
  constexpr std::int64_t kBound = 1'000'000'000'000'000;
  std::int64_t lead = 0;
  bool nonzero = false;
  std::int64_t position = 0;  // digits of the integer part seen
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
    std::int64_t depth = 0;
    for (++q; q != last && is_digit(*q); ++q) {
      if (depth < kBound) ++depth;
      if (!nonzero && *q != '0') {
        nonzero = true;
        lead = -depth;
      }
    }
  }
  if (!nonzero) return true;  // zero is never out of range; treated as tiny
  std::int64_t exponent = 0;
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
inline bool parse_real(const char *first, const char *last, double *out) {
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

}  // namespace value_text_detail

// Classifies and converts in one pass: an integer text stores its value in
// *integer, a real text in *real.  Integer: [+-]digits whose value fits
// int32.  Real: [+-](digits[.digits*] | .digits)([eE][+-]digits)? whose
// value is finite (no hexadecimal form, no inf or nan, no blank before or
// after).  Everything else, the empty text included, is plain text.
inline TextKind text_number(const char *text, std::int32_t *integer, double *real) {
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  std::size_t int_digits = value_text_detail::digit_run(p);
  const char *q = p + int_digits;
  if (*q == '\0') {
    if (int_digits == 0) return kTextPlain;
    // Pure integer text: int32 when it fits, else a real.
    const char *first = text[0] == '+' ? text + 1 : text;
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(first, q, value, 10);
    if (ec == std::errc() && ptr == q) {
      *integer = value;
      return kTextInteger;
    }
    return value_text_detail::parse_real(text, q, real) ? kTextReal : kTextPlain;
  }
  std::size_t frac_digits = 0;
  if (*q == '.') {
    ++q;
    frac_digits = value_text_detail::digit_run(q);
    q += frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return kTextPlain;
  if (*q == 'e' || *q == 'E') {
    ++q;
    if (*q == '+' || *q == '-') ++q;
    std::size_t exp_digits = value_text_detail::digit_run(q);
    if (exp_digits == 0) return kTextPlain;
    q += exp_digits;
  }
  if (*q != '\0') return kTextPlain;
  return value_text_detail::parse_real(text, q, real) ? kTextReal : kTextPlain;
}

// text_number without the values.
inline TextKind text_kind(const char *text) {
  std::int32_t i = 0;
  double d = 0.0;
  return text_number(text, &i, &d);
}

// Truncates toward zero; outside the int32 range gives the nearer bound, NaN 0.
inline std::int32_t real_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

// Whether a real is kept as the integer it truncates to (*whole): it lies
// within 1e-10 of it.
inline bool real_is_whole(double value, std::int32_t *whole) {
  *whole = real_to_int(value);
  const double diff = value - *whole;
  return -1e-10 < diff && diff < 1e-10;
}

// The type code (VAR_TYPE_INT, VAR_TYPE_DOUBLE, VAR_TYPE_STRING) that a
// value written as this text is stored with; for a number, *number is the
// value stored (an integer as its double).
inline int stored_value(const char *text, double *number) {
  std::int32_t integer = 0;
  double real = 0.0;
  switch (text_number(text, &integer, &real)) {
    case kTextInteger:
      *number = integer;
      return VAR_TYPE_INT;
    case kTextReal:
      if (real_is_whole(real, &integer)) {
        *number = integer;
        return VAR_TYPE_INT;
      }
      *number = real;
      return VAR_TYPE_DOUBLE;
    default:
      *number = 0.0;
      return VAR_TYPE_STRING;
  }
}

inline int stored_type(const char *text) {
  double number = 0.0;
  return stored_value(text, &number);
}

}  // namespace varstore::common

#endif
