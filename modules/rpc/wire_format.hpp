// Sizes, limits and byte order of the remote-call wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "varstore/varstore.h"

namespace varstore::rpc {

// A text travels as 0 to 255 bytes without NUL; a text block as 256 bytes.
inline constexpr std::size_t kMaxTextLength = 255;
inline constexpr std::size_t kTextBufferSize = 256;

// A request keeps at most this many item frames after the procedure name;
// frames beyond them are read and dropped.
inline constexpr std::size_t kMaxItemFrames = 64;

// A peer that sends a frame larger than this is disconnected by ZeroMQ.  No
// valid request has a frame over 256 bytes (a text block); the CURVE
// handshake's commands take up to about 300.
inline constexpr std::int64_t kMaxFrameSize = 1024;

// Statuses that the server itself puts into frame 0 of a reply.
inline constexpr std::int32_t kStatusBadRequest = VAR_ERR_PARAM;            // -1000
inline constexpr std::int32_t kStatusUnknownProcedure = VAR_ERR_NOT_FOUND;  // -988
inline constexpr std::int32_t kStatusHandlerFailed = VAR_ERR_RPC;           // -992

inline void encode_int32_le(std::int32_t value, unsigned char out[4]) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<unsigned char>(bits);
  out[1] = static_cast<unsigned char>(bits >> 8);
  out[2] = static_cast<unsigned char>(bits >> 16);
  out[3] = static_cast<unsigned char>(bits >> 24);
}

inline std::int32_t decode_int32_le(const unsigned char in[4]) {
  const std::uint32_t bits =
      static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
      static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
  return static_cast<std::int32_t>(bits);
}

}  // namespace varstore::rpc
