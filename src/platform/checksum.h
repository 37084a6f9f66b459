// Checksums of byte ranges: CRC-32 (the zlib polynomial), continued from a
// previous value so that a range can be summed in pieces.
#ifndef VARSTORE_PLATFORM_CHECKSUM_H
#define VARSTORE_PLATFORM_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace varstore::platform {

// The CRC-32 of count bytes continued from crc (0 to begin).
uint32_t crc32_continue(uint32_t crc, const void *data, size_t count);

}  // namespace varstore::platform

#endif
