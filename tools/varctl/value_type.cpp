/*
 * Tells integers, reals and texts apart, for printed and for written values, by handing them to
 * the common number rules as C strings. A text with a NUL is sorted out first.
 */
#include "value_type.h"

#include "common/type_words.h"
#include "common/value_text.h"

namespace varstore::varctl {

namespace {

// A text holding a NUL cannot be written whole: it is a text.
bool has_nul(const std::string &text) {
  return text.find('\0') != std::string::npos;
}

}  // namespace

std::string value_type(const std::string &printed) {
  if (has_nul(printed)) return std::string(words::kText);
  switch (common::text_kind(printed.c_str())) {
    case common::kTextInteger:
      return std::string(words::kInt);
    case common::kTextReal:
      return std::string(words::kReal);
    default:
      return std::string(words::kText);
  }
}

std::string written_type(const std::string &text) {
  if (has_nul(text)) return std::string(words::kText);
  return std::string(words::type_word(common::stored_type(text.c_str())));
}

bool stored_alike(const std::string &a, const std::string &b) {
  if (a == b) return true;
  // A C string ends at its NUL, so a 5 followed by NUL and more text would otherwise pass for the
  // number 5.
  if (has_nul(a) || has_nul(b)) return false;
  double x = 0.0;
  double y = 0.0;
  const int type = common::stored_value(a.c_str(), &x);
  // Both type and number must match.
  return type != VAR_TYPE_STRING && type == common::stored_value(b.c_str(), &y) && x == y;
}

}  // namespace varstore::varctl
