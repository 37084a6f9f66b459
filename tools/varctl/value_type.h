// The type of a value as the server prints it: the library writes an
// integer as %d and a real with eight decimals, and anything else is a text,
// so the printed value tells the type.
#ifndef VARSTORE_VARCTL_VALUE_TYPE_H
#define VARSTORE_VARCTL_VALUE_TYPE_H

#include <string>

namespace varstore::varctl {

// "int", "real" or "text".
std::string value_type(const std::string &value);

}  // namespace varstore::varctl

#endif
