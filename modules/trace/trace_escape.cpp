/*
 * Turns control characters into visible text, byte by byte.
 */
#include "trace_escape.h"

namespace varstore::trace {

void append_escaped(std::string &out, std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + line.size());
  for (char c : line) {
    // Unsigned, because where char is signed, UTF-8 bytes are negative and would pass the test for
    // below 0x20.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          // High half first: byte 0x1b becomes \x1b.
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
}

}  // namespace varstore::trace
