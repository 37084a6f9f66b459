#include "value_type.h"

#include "common/type_words.h"
#include "common/value_text.h"

namespace varstore::varctl {

std::string value_type(const std::string &value) {
  // A text holding a NUL cannot be written whole: the library would take
  // its beginning, and a text is what the rest makes of it.
  if (value.find('\0') != std::string::npos) return std::string(words::kText);
  return std::string(words::type_word(common::stored_type(value.c_str())));
}

bool stored_alike(const std::string &a, const std::string &b) {
  if (a == b) return true;
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return false;
  double x = 0.0;
  double y = 0.0;
  const int type = common::stored_value(a.c_str(), &x);
  return type != VAR_TYPE_STRING && type == common::stored_value(b.c_str(), &y) && x == y;
}

}  // namespace varstore::varctl
