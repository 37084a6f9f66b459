/*
 * Pins down the conversions between texts and numbers, and the bounded text helpers. A text counts
 * as a number only if all of it is one, and its size then decides between a 32-bit integer and a
 * real. In the other direction, reals are cut to integers with clamping, or printed into a fixed
 * buffer. The tests share no state, and the larger ones walk a table of inputs with their expected
 * results.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using varstore::platform::kTextInteger;
using varstore::platform::kTextPlain;
using varstore::platform::kTextReal;

// The two ends of the double range differ: 1e-400 is too small for a double and still counts as a
// real, while 1e999 is too large and stays plain text. Hexadecimal, inf and nan, which strtod
// would accept, are plain as well, and so is a text with a blank at either end.
TEST(TextKind, ClassifiesWholeTexts) {
  struct Case {
    const char *text;
    varstore::platform::TextKind kind;
  } cases[] = {
      {"0", kTextInteger},
      {"-7", kTextInteger},
      {"+12", kTextInteger},
      {"2147483647", kTextInteger},
      {"-2147483648", kTextInteger},
      // Integer texts outside the 32-bit range are reals, never wrapped.
      {"2147483648", kTextReal},
      {"3000000000", kTextReal},
      {"-2147483649", kTextReal},
      {"2.5", kTextReal},
      {"-0.5", kTextReal},
      {".5", kTextReal},
      {"5.", kTextReal},
      {"1e3", kTextReal},
      {"1.5E-3", kTextReal},
      {"+2.0e+2", kTextReal},
      {"1e-400", kTextReal},
      // Not numbers.
      {"", kTextPlain},
      {"abc", kTextPlain},
      {" 1", kTextPlain},
      {"1 ", kTextPlain},
      {"+", kTextPlain},
      {"-", kTextPlain},
      {".", kTextPlain},
      {"1e", kTextPlain},
      {"1e+", kTextPlain},
      {"0x10", kTextPlain},
      {"inf", kTextPlain},
      {"nan", kTextPlain},
      {"1e999", kTextPlain},
      {"1.2.3", kTextPlain},
      {"--1", kTextPlain},
      {"1,5", kTextPlain},
      {"e5", kTextPlain},
  };
  for (const Case &c : cases) EXPECT_EQ(varstore::platform::text_kind(c.text), c.kind) << c.text;
}

TEST(TextKind, ConvertsTheValue) {
  int32_t i = 0;
  double d = 0;
  // The magnitude 2147483648 does not fit an int32, so code that read the digits first and negated
  // afterwards would overflow on this text.
  ASSERT_EQ(varstore::platform::text_number("-2147483648", &i, &d), kTextInteger);
  EXPECT_EQ(i, std::numeric_limits<int32_t>::min());
  ASSERT_EQ(varstore::platform::text_number("3000000000", &i, &d), kTextReal);
  // 3e9 and 0.125 are exact in binary, so comparing doubles with == is sound here.
  EXPECT_EQ(d, 3e9);
  ASSERT_EQ(varstore::platform::text_number("+0.125", &i, &d), kTextReal);
  EXPECT_EQ(d, 0.125);
}

// In C++, casting a double outside the int32 range, or a NaN, is undefined behaviour; the table
// fixes the results instead: the nearer limit, or 0 for NaN. 2.99999999999 shows that nothing is
// rounded up.
TEST(RealToInt, TruncatesAndClamps) {
  struct Case {
    double in;
    int32_t out;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {2.99999999999, 2},
      {0.0, 0},
      {2147483647.0, 2147483647},
      {3e9, std::numeric_limits<int32_t>::max()},
      {-3e9, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::min()},
      {std::nan(""), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(varstore::platform::real_to_int(c.in), c.out) << c.in;
}

TEST(FormatReal, FixedEightDigitsOrShortestRoundTrip) {
  char buf[256];
  varstore::platform::format_real(buf, sizeof buf, 2.5);
  EXPECT_STREQ(buf, "2.50000000");
  varstore::platform::format_real(buf, sizeof buf, -1e12);
  EXPECT_STREQ(buf, "-1000000000000.00000000");
  // A magnitude whose fixed text would not fit 255 characters.
  for (double x : {1e245, -1.2345678901234567e300, std::numeric_limits<double>::max()}) {
    // The returned length leaves out the NUL, so it has to stay below the buffer's 256 bytes.
    size_t n = varstore::platform::format_real(buf, sizeof buf, x);
    EXPECT_LT(n, 256u);
    EXPECT_EQ(std::strtod(buf, nullptr), x) << buf;
  }
  // 1e245 is the first power of ten whose fixed text fills all 255 places.
  EXPECT_EQ(varstore::platform::format_real(buf, sizeof buf, 1e245), 255u);
  // 1e245 takes 246 digits, a point and 8 decimals, which is 255 characters. 1e246 would need 256
  // and leave no room for the NUL, so the short form takes over.
  varstore::platform::format_real(buf, sizeof buf, 1e246);
  EXPECT_STREQ(buf, "1e+246");
  // The largest magnitude that still fits the fixed form keeps it.
  varstore::platform::format_real(buf, sizeof buf, 1e200);
  EXPECT_EQ(std::string(buf).substr(std::strlen(buf) - 9), ".00000000");
}

TEST(TextCopy, BoundedCopyAlwaysTerminates) {
  std::string long_text(300, 'x');
  char dst[256];
  // Filling with 'z' leaves no stray zero byte that could pass for the terminator the copy has to
  // write.
  std::memset(dst, 'z', sizeof dst);
  varstore::platform::text_copy_n(dst, long_text.c_str(), sizeof dst);
  EXPECT_EQ(std::strlen(dst), 255u);
  varstore::platform::text_copy_n(dst, "short", sizeof dst);
  EXPECT_STREQ(dst, "short");
  // No NUL anywhere in the field: the length has to stop at the given size.
  char field[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(varstore::platform::text_length_in(field, sizeof field), 4u);
}
