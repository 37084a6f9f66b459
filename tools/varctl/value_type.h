// The types of values, by the library's own rules (common/value_text.h).
// Two questions, one home for each answer:
//  - the type a value written as this text is stored with (import's type
//    column): "2.0", "1e3" and "1e-400" are integers, "2.5" a real;
//  - the type of a stored value as the server prints it (list, info,
//    export): an integer prints as its digits, a real always with a point
//    or an exponent (eight decimals), so the print form tells the type
//    exactly, "2.00000000" included.
#ifndef VARSTORE_VARCTL_VALUE_TYPE_H
#define VARSTORE_VARCTL_VALUE_TYPE_H

#include <string>

namespace varstore::varctl {

// "int", "real" or "text" (common/type_words.h) of a value as printed.
std::string value_type(const std::string &printed);

// "int", "real" or "text" that a value written as this text is stored as.
std::string written_type(const std::string &text);

// Whether two texts are stored as the same number (2.5 and 2.50000000, 2
// and 2.0); texts are alike only when equal.
bool stored_alike(const std::string &a, const std::string &b);

}  // namespace varstore::varctl

#endif
