// The type of a value by the library's own rule (common/value_text.h): the
// type a value written as this text is stored with, which is also the type
// of a value as the server prints it (an integer as %d, a real with eight
// decimals, a text that never reads as a number).  One rule for list,
// export and import's type column.
#ifndef VARSTORE_VARCTL_VALUE_TYPE_H
#define VARSTORE_VARCTL_VALUE_TYPE_H

#include <string>

namespace varstore::varctl {

// "int", "real" or "text" (common/type_words.h).
std::string value_type(const std::string &value);

// Whether two texts are stored as the same number (2.5 and 2.50000000, 2
// and 2.0); texts are alike only when equal.
bool stored_alike(const std::string &a, const std::string &b);

}  // namespace varstore::varctl

#endif
