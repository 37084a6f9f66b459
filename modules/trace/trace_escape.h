// Escaping of trace lines, so that one call records exactly one line.
#ifndef VARSTORE_TRACE_ESCAPE_H
#define VARSTORE_TRACE_ESCAPE_H

#include <string>
#include <string_view>

namespace varstore::trace {

// Appends `line` to `out` with the backslash and every control character
// (0x00-0x1f, 0x7f) escaped: \\ \n \r \t, and \xHH for the others.  Other
// bytes, UTF-8 included, pass unchanged.
void append_escaped(std::string &out, std::string_view line);

}  // namespace varstore::trace

#endif
