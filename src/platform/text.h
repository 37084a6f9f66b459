// Text helpers and number conversion of the system services layer.
#ifndef VARSTORE_PLATFORM_TEXT_H
#define VARSTORE_PLATFORM_TEXT_H

#include <cstddef>
#include <cstdint>

namespace varstore::platform {

// Kinds of text as text_kind classifies them.
enum TextKind : int32_t {
  kTextPlain = 0,    // not a number
  kTextInteger = 1,  // optional sign and decimal digits, within int32
  kTextReal = 2,     // any other decimal floating-point number with a finite value
};

// Copies src with its NUL; the caller makes sure it fits.
void text_copy(char *dst, const char *src);

// Copies at most size - 1 characters of src and always ends dst with a NUL
// (size must be at least 1).
void text_copy_n(char *dst, const char *src, size_t size);

// Length of the text in a fixed field of size bytes: up to its NUL, or the
// whole field when it holds none.
size_t text_length_in(const char *field, size_t size);

// Classifies a whole text.  Integer: [+-]digits whose value fits int32.
// Real: [+-](digits[.digits*] | .digits)([eE][+-]digits)? whose value is
// finite (no hexadecimal form, no inf or nan, no blank before or after).
// Everything else, the empty text included, is plain text.
TextKind text_kind(const char *text);

// Classifies and converts in one pass: an integer text stores its value in
// *integer, a real text in *real.
TextKind text_number(const char *text, int32_t *integer, double *real);

// Truncates toward zero; outside the int32 range gives the nearer bound, NaN 0.
int32_t real_to_int(double value);

// Writes value in fixed notation with eight digits after the point ("%.8f")
// into a buffer of size bytes.  When that text would not fit, writes the
// shortest "%.Ng" text (N from 15 to 17) that reads back as the same double.
// Independent of the process locale.  Returns the length written.
size_t format_real(char *buf, size_t size, double value);

// Writes value in decimal ("%d").  Returns the length written.
size_t format_int(char *buf, size_t size, int32_t value);

}  // namespace varstore::platform

#endif
