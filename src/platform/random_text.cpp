/*
 * Fills a buffer from the kernel's random source and spells each byte as two hex digits, high half
 * first: 0x3f becomes "3f".
 */
#include "platform/random_text.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace varstore::platform {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < raw.size()) {
    // May return fewer bytes than asked, so the loop continues from got.
    const ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes);
  for (unsigned char b : raw) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace varstore::platform
