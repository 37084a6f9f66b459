#include "platform/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace varstore::platform {

uint32_t crc32_continue(uint32_t crc, const void *data, size_t count) {
  const auto *bytes = static_cast<const Bytef *>(data);
  uLong sum = crc;
  while (count > 0) {
    // zlib takes the length as uInt.
    size_t piece = std::min<size_t>(count, UINT_MAX);
    sum = crc32(sum, bytes, static_cast<uInt>(piece));
    bytes += piece;
    count -= piece;
  }
  return static_cast<uint32_t>(sum);
}

}  // namespace varstore::platform
