// Text helpers and number conversion of the system services layer.
#ifndef VARSTORE_PLATFORM_TEXT_H
#define VARSTORE_PLATFORM_TEXT_H

#include <cstddef>
#include <cstdint>

#include "common/value_text.h"

namespace varstore::platform {

// The rule that decides a text's type has its home in common/value_text.h;
// the layers above the platform reach it here as before.
using common::kTextInteger;
using common::kTextPlain;
using common::kTextReal;
using common::real_to_int;
using common::text_kind;
using common::text_number;
using common::TextKind;

// Copies src with its NUL; the caller makes sure it fits.
void text_copy(char *dst, const char *src);

// Copies at most size - 1 characters of src and always ends dst with a NUL
// (size must be at least 1).
void text_copy_n(char *dst, const char *src, size_t size);

// Length of the text in a fixed field of size bytes: up to its NUL, or the
// whole field when it holds none.
size_t text_length_in(const char *field, size_t size);

// Writes value in fixed notation with eight digits after the point ("%.8f")
// into a buffer of size bytes.  When that text would not fit, writes the
// shortest "%.Ng" text (N from 15 to 17) that reads back as the same double.
// Independent of the process locale.  Returns the length written.
size_t format_real(char *buf, size_t size, double value);

// Writes value in decimal ("%d").  Returns the length written.
size_t format_int(char *buf, size_t size, int32_t value);

}  // namespace varstore::platform

#endif
