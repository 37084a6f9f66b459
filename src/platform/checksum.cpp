#include "platform/checksum.h"

#include <libdeflate.h>

namespace varstore::platform {

// libdeflate's CRC-32 is the zlib one (same polynomial, same continuation),
// computed with the processor's carry-less multiply where it has one: the
// whole variable file is summed at every load and save.
uint32_t crc32_continue(uint32_t crc, const void *data, size_t count) {
  return libdeflate_crc32(crc, data, count);
}

}  // namespace varstore::platform
