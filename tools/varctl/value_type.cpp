/*
 * Tells a printed value's type from its shape alone: with a point it is a real or a text, without
 * one an int or a text.
 */
#include "value_type.h"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace varstore::varctl {

namespace {

// An empty range fails, which makes "-" a text.
bool digits(const std::string &text, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

std::string value_type(const std::string &value) {
  const std::size_t start = !value.empty() && value[0] == '-' ? 1 : 0;
  const std::size_t point = value.find('.');
  if (point == std::string::npos) {
    // Ten digits suffice for 32 bits and keep strtoll from overflowing.
    if (!digits(value, start, value.size()) || value.size() - start > 10) return "text";
    const long long n = std::strtoll(value.c_str(), nullptr, 10);
    const bool fits = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
    return fits ? "int" : "text";
  }
  // 2.50000000 is real, 2.5 is text.
  const bool real = digits(value, start, point) && value.size() - point - 1 == 8 &&
                    digits(value, point + 1, value.size());
  return real ? "real" : "text";
}

}  // namespace varstore::varctl
