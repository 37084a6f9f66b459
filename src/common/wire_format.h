// The encoding that the variable file, the remote-call module, the library's
// remote procedures and the client share: its integers, its text limits and
// its frame sizes.  Changing any of these changes the file or the wire, so
// each has this one home.
//
// An int32 is 4 bytes little-endian.  A text item is 0 to 255 bytes without
// NUL; a text block is exactly 256 bytes holding a NUL-terminated text; the
// name and description fields of a definition record are 32 bytes.
#ifndef VARSTORE_COMMON_WIRE_FORMAT_H
#define VARSTORE_COMMON_WIRE_FORMAT_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "varstore/varstore.h"

namespace varstore::common {

inline constexpr std::size_t kInt32Size = 4;
inline constexpr std::size_t kNameFieldSize = VAR_NAME_SIZE;
inline constexpr std::size_t kDescFieldSize = VAR_DESC_SIZE;
inline constexpr std::size_t kTextBlockSize = VAR_TEXT_SIZE;
inline constexpr std::size_t kMaxTextLength = VAR_TEXT_SIZE - 1;

// A request keeps at most this many item frames after the procedure name;
// the server reads and drops the frames beyond them.
inline constexpr std::size_t kMaxItemFrames = 64;

// The largest frame the server takes; ZeroMQ disconnects a peer that sends
// a larger one.
inline constexpr std::int64_t kMaxRequestFrameSize = 1 << 20;

// The largest frame the client takes.  A reply frame is at most a text block
// (256 bytes); a peer that sends far more is cut off.
inline constexpr std::int64_t kMaxReplyFrameSize = 64 * 1024;

// Statuses that the server itself puts into frame 0 of a reply, beside the
// result codes of the procedures.
inline constexpr std::int32_t kStatusBadRequest = VAR_ERR_PARAM;
inline constexpr std::int32_t kStatusUnknownProcedure = VAR_ERR_NOT_FOUND;
inline constexpr std::int32_t kStatusHandlerFailed = VAR_ERR_RPC;

inline void encode_int32_le(std::int32_t value, unsigned char out[kInt32Size]) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<unsigned char>(bits);
  out[1] = static_cast<unsigned char>(bits >> 8);
  out[2] = static_cast<unsigned char>(bits >> 16);
  out[3] = static_cast<unsigned char>(bits >> 24);
}

inline std::int32_t decode_int32_le(const unsigned char in[kInt32Size]) {
  const std::uint32_t bits =
      static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
      static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
  return static_cast<std::int32_t>(bits);
}

// A real item: an IEEE-754 double, its 8 bytes little-endian.
inline void encode_real_le(double value, unsigned char out[8]) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

inline double decode_real_le(const unsigned char in[8]) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

// An int32 held in memory turned to (or back from) its little-endian bytes
// in place: the identity on a little-endian machine.
inline std::int32_t little_endian(std::int32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    return value;
  } else {
    return static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(value)));
  }
}

}  // namespace varstore::common

#endif
