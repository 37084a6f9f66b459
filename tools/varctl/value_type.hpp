// The type of a value as the server prints it: the library writes an
// integer as %d and a real with eight decimals, and anything else is a text,
// so the printed value tells the type.
#pragma once

#include <string>

namespace varctl {

// "int", "real" or "text".
std::string value_type(const std::string &value);

}  // namespace varctl
