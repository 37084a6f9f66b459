// The change stream's wire format, shared by the server (the publisher) and
// the client library: message names, the event record and its byte order.
// docs/protocol.md describes the same format for subscribers written in
// other languages; keep the two in step.
//
// Every server message is [type text][run id: 8 bytes LE][payload...]; an
// "events" payload is one frame holding whole records back to back:
//
//   offset size
//   0      8    seq, uint64 LE
//   8      8    time_ns, int64 LE
//   16     4    skipped, uint32 LE
//   20     4    id, int32 LE
//   24     1    kind (1 value, 2 define, 3 clear, 4 current)
//   25     1    type (VAR_TYPE_*)
//   26     1    persist (0 or 1)
//   27     1    name length     (0..31)
//   28     1    value length    (0..255)
//   29     1    desc length     (0..31)
//   30     1    initval length  (0..255)
//   31     1    reserved, 0
//   32     ...  name, value, desc, initval bytes, no NUL
#ifndef VARSTORE_COMMON_EVENT_FORMAT_H
#define VARSTORE_COMMON_EVENT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varstore::events {

// Subscriber to server.
inline constexpr std::string_view kSubscribe = "subscribe";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kBye = "bye";
// Server to subscriber.
inline constexpr std::string_view kSubscribed = "subscribed";
inline constexpr std::string_view kEvents = "events";
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kAlive = "alive";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kDropped = "dropped";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kAlarms = "alarms";

// The subscribe request: [kSubscribe][parameters][pattern]...  The
// parameters: token u32, interval_ms i32, deadband f64, then optionally
// flags u32 (16 bytes without them, 20 with).
inline constexpr std::size_t kParametersSize = 16;
inline constexpr std::size_t kParametersWithFlagsSize = 20;
// A value that the deadband holds back goes out once its variable has stayed
// unchanged for a while (100 ms), so that the final value always arrives.
inline constexpr std::uint32_t kFlagFinalAfterQuiet = 1;
// The host's alarm records come too, in "alarms" messages (see
// common/alarm_format.h).
inline constexpr std::uint32_t kFlagAlarms = 2;
inline constexpr std::uint32_t kKnownFlags = kFlagFinalAfterQuiet | kFlagAlarms;
inline constexpr std::size_t kMaxPatterns = 1024;
inline constexpr std::size_t kMaxPatternLength = 31;
// The bounds of a subscription's deadband and interval: finite, up to 1e300
// and one day.
inline constexpr double kMaxDeadband = 1e300;
inline constexpr int kMaxIntervalMs = 24 * 3600 * 1000;

inline constexpr std::size_t kRecordHeaderSize = 32;
// A record's longest form, and the payload size at which a batch is sent.
inline constexpr std::size_t kMaxRecordSize = kRecordHeaderSize + 31 + 255 + 31 + 255;
inline constexpr std::size_t kBatchBytes = 16 * 1024;

inline constexpr std::uint8_t kKindValue = 1;
inline constexpr std::uint8_t kKindDefine = 2;
inline constexpr std::uint8_t kKindClear = 3;
inline constexpr std::uint8_t kKindCurrent = 4;

template <typename T>
inline void put_le(unsigned char *out, T value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

template <typename T>
inline T get_le(const unsigned char *in) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return static_cast<T>(bits);
}

inline void put_f64(unsigned char *out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  put_le(out, bits);
}

inline double get_f64(const unsigned char *in) {
  const auto bits = get_le<std::uint64_t>(in);
  double value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// A subscribe request's parameters frame: 16 bytes without flags (as every
// server takes it), 20 with them.
inline std::string subscribe_parameters(std::uint32_t token, std::int32_t interval_ms,
                                        double deadband, std::uint32_t flags) {
  std::string frame(flags != 0 ? kParametersWithFlagsSize : kParametersSize, '\0');
  auto *p = reinterpret_cast<unsigned char *>(frame.data());
  put_le(p, token);
  put_le(p + 4, interval_ms);
  put_f64(p + 8, deadband);
  if (flags != 0) put_le(p + 16, flags);
  return frame;
}

// An "error" payload: the result code, then the reason as text.
inline std::string error_payload(std::int32_t code, std::string_view reason) {
  std::string payload(4, '\0');
  put_le(reinterpret_cast<unsigned char *>(payload.data()), code);
  payload.append(reason);
  return payload;
}

// One event as it travels; the texts point into the caller's storage.
struct RecordView {
  std::uint64_t seq = 0;
  std::int64_t time_ns = 0;
  std::uint32_t skipped = 0;
  std::int32_t id = 0;
  std::uint8_t kind = 0;
  std::uint8_t type = 0;
  std::uint8_t persist = 0;
  std::string_view name, value, desc, initval;
};

inline std::size_t clamp_length(std::string_view text, std::size_t most) {
  return text.size() < most ? text.size() : most;
}

// Appends one record; texts longer than their field allows are cut (the
// library never hands such texts).
inline void append_record(std::string &out, const RecordView &r) {
  const std::size_t n = clamp_length(r.name, 31), v = clamp_length(r.value, 255),
                    d = clamp_length(r.desc, 31), i = clamp_length(r.initval, 255);
  const std::size_t start = out.size();
  out.resize(start + kRecordHeaderSize + n + v + d + i);
  auto *p = reinterpret_cast<unsigned char *>(out.data() + start);
  put_le(p, r.seq);
  put_le(p + 8, r.time_ns);
  put_le(p + 16, r.skipped);
  put_le(p + 20, r.id);
  p[24] = r.kind;
  p[25] = r.type;
  p[26] = r.persist;
  p[27] = static_cast<unsigned char>(n);
  p[28] = static_cast<unsigned char>(v);
  p[29] = static_cast<unsigned char>(d);
  p[30] = static_cast<unsigned char>(i);
  p[31] = 0;
  char *text = out.data() + start + kRecordHeaderSize;
  // An empty view may hold no pointer at all: nothing is copied from it.
  const auto copy = [](char *to, std::string_view from, std::size_t size) {
    if (size != 0) std::memcpy(to, from.data(), size);
  };
  copy(text, r.name, n);
  copy(text + n, r.value, v);
  copy(text + n + v, r.desc, d);
  copy(text + n + v + d, r.initval, i);
}

// Reads the record at data[offset]; false when the bytes do not hold a whole
// well-formed record.  On success offset moves past it.
inline bool read_record(std::string_view data, std::size_t &offset, RecordView &r) {
  if (offset > data.size() || data.size() - offset < kRecordHeaderSize) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(data.data() + offset);
  const std::size_t n = p[27], v = p[28], d = p[29], i = p[30];
  if (n > 31 || d > 31) return false;
  const std::size_t size = kRecordHeaderSize + n + v + d + i;
  if (data.size() - offset < size) return false;
  r.seq = get_le<std::uint64_t>(p);
  r.time_ns = get_le<std::int64_t>(p + 8);
  r.skipped = get_le<std::uint32_t>(p + 16);
  r.id = get_le<std::int32_t>(p + 20);
  r.kind = p[24];
  r.type = p[25];
  r.persist = p[26];
  const char *text = data.data() + offset + kRecordHeaderSize;
  r.name = std::string_view(text, n);
  r.value = std::string_view(text + n, v);
  r.desc = std::string_view(text + n + v, d);
  r.initval = std::string_view(text + n + v + d, i);
  offset += size;
  return true;
}

}  // namespace varstore::events

#endif
