// Integers of the variable file and of the wire are little-endian.
#ifndef VARSTORE_PLATFORM_BYTE_ORDER_H
#define VARSTORE_PLATFORM_BYTE_ORDER_H

#include <bit>
#include <cstdint>

inline int32_t little_endian(int32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return value;
  } else {
    return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(value)));
  }
}

#endif
