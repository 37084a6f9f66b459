/*
 * Appends gauge lines in the Prometheus text format to a caller's string. Both append_gauge_line
 * overloads start with begin_gauge_line, which escapes the name, then add the value and a newline.
 * The text overload copies short integers unchanged and passes anything else through strtod to the
 * double overload.
 */
#include "gauge_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace varstore::vard::http {

namespace {

// The value stands between quotes on one line, so a raw quote or newline would end it early: a"b
// becomes a\"b.
void append_label_value(std::string &out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void append_value(std::string &out, double value) {
  if (std::isnan(value)) {
    out += "Nan";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
  } else {
    // As printf's %.16g writes it, at a fraction of its time.
    char digits[32];
    // The longest result is 23 characters (sign, 16 digits, point, exponent such as e-308), so the
    // buffer always suffices.
    const auto end =
        std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::general, 16).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
  }
}

// A decimal integer of at most 15 digits without a leading zero: exactly a
// double, written as it stands.
bool plain_integer(std::string_view text) {
  const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - sign;
  // A lone "-" has no digits and "007" would be written as 7, so both go the long way; "0" and
  // "-0" pass.
  if (digits == 0 || digits > 15 || (text[sign] == '0' && digits > 1)) return false;
  for (std::size_t i = sign; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

void append_gauge_line(std::string &out, std::string_view metric, std::int32_t id,
                       std::string_view name, std::string_view value) {
  if (plain_integer(value)) {
    begin_gauge_line(out, metric, id, name);
    out += value;
    out += '\n';
    return;
  }
  char text[512];  // strtod reads up to a NUL
  // A string_view need not end in a NUL, hence the copy, cut at 511 bytes. "12abc" gives 12.
  const std::size_t n = std::min(value.size(), sizeof(text) - 1);
  value.copy(text, n);
  text[n] = '\0';
  append_gauge_line(out, metric, id, name, std::strtod(text, nullptr));
}

void append_gauge_line(std::string &out, std::string_view metric, std::int32_t id,
                       std::string_view name, double value) {
  begin_gauge_line(out, metric, id, name);
  append_value(out, value);
  out += '\n';
}

void begin_gauge_line(std::string &out, std::string_view metric, std::int32_t id,
                      std::string_view name) {
  out += metric;
  out += "{id=\"";
  // An int32 takes at most 11 characters, as in -2147483648.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), id).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
  out += "\",name=\"";
  append_label_value(out, name);
  out += "\"} ";
}

}  // namespace varstore::vard::http
