// The framing of the local endpoint (a unix stream socket): the messages of
// the wire protocol, each frame behind a 4-byte little-endian header.  Bits 0
// to 30 of the header are the frame's length, bit 31 is set when another
// frame of the same message follows.  The frames themselves are exactly those
// of the ZeroMQ endpoints (a request's procedure name and items, a reply's
// status and items, the change stream's messages), so that the procedure
// layer and the stream are shared and only this prefix is the transport's.
//
// The server and the clients both read and write through this header, so
// that the two ends cannot drift apart.
#ifndef VARSTORE_COMMON_LOCAL_FRAMES_H
#define VARSTORE_COMMON_LOCAL_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/wire_format.h"

namespace varstore::common {

inline constexpr std::size_t kLocalHeaderSize = 4;
inline constexpr std::uint32_t kLocalMoreFlag = 0x80000000u;
inline constexpr std::uint32_t kLocalLengthMask = 0x7fffffffu;

// The most bytes one request message (headers included) may hold on the
// local endpoint: a frame as large as the ZeroMQ server takes plus room for
// every item; more closes the connection.
inline constexpr std::size_t kMaxLocalRequestSize =
    static_cast<std::size_t>(kMaxRequestFrameSize) + 64 * 1024;

inline void append_local_header(std::string &out, std::size_t length, bool more) {
  const auto bits = static_cast<std::uint32_t>(length) | (more ? kLocalMoreFlag : 0u);
  const char header[kLocalHeaderSize] = {static_cast<char>(bits), static_cast<char>(bits >> 8),
                                         static_cast<char>(bits >> 16),
                                         static_cast<char>(bits >> 24)};
  out.append(header, kLocalHeaderSize);
}

inline void append_local_frame(std::string &out, std::string_view frame, bool more) {
  append_local_header(out, frame.size(), more);
  out.append(frame);
}

// A local server that refuses a peer says why in one message before it
// closes: frame 0 this word (never 4 bytes, so never a reply's status),
// frame 1 the reason.
inline constexpr std::string_view kLocalRefusedWord = "refused";
inline constexpr std::string_view kLocalRefusedFull = "connection limit";
inline constexpr std::string_view kLocalRefusedPeer = "user not let in";

struct LocalHeader {
  std::uint32_t length = 0;
  bool more = false;
};

inline LocalHeader read_local_header(const char *at) {
  const auto *b = reinterpret_cast<const unsigned char *>(at);
  const std::uint32_t bits =
      static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return {bits & kLocalLengthMask, (bits & kLocalMoreFlag) != 0};
}

// Where the next whole message of a buffer ends.
enum class LocalScan {
  kWhole,    // *end is one past its last byte; *frames counts its frames
  kPartial,  // not all of it is there yet
  kTooLarge  // a frame over max_frame or a message over max_message
};

inline LocalScan scan_local_message(const char *data, std::size_t size, std::size_t max_frame,
                                    std::size_t max_message, std::size_t *end,
                                    std::size_t *frames) {
  std::size_t at = 0;
  std::size_t count = 0;
  for (;;) {
    if (at > max_message) return LocalScan::kTooLarge;
    if (size - at < kLocalHeaderSize) return LocalScan::kPartial;
    const LocalHeader header = read_local_header(data + at);
    if (header.length > max_frame) return LocalScan::kTooLarge;
    at += kLocalHeaderSize + header.length;
    ++count;
    if (at > max_message) return LocalScan::kTooLarge;
    if (at > size) return LocalScan::kPartial;
    if (!header.more) {
      *end = at;
      *frames = count;
      return LocalScan::kWhole;
    }
  }
}

}  // namespace varstore::common

#endif
