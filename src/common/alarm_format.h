// Alarms as they travel: the words of their states, conditions and
// severities, and the alarm record of the change stream's "alarms" message,
// shared by vard (which evaluates and sends them) and the clients that read
// them.  docs/alarms.md and docs/protocol.md describe the same for clients in
// other languages; keep them in step.
//
// An "alarms" payload is one frame holding whole records back to back, all
// integers little-endian:
//
//   offset size
//   0      8    seq: the change that caused it (the last drained, for a
//               transition of the clock or of an operator)
//   8      8    time_ns, int64: when the transition happened
//   16     4    skipped, uint32: transitions of this alarm left out before it
//   20     4    id, int32: the variable
//   24     1    state (AlarmState)
//   25     1    condition (Condition)
//   26     1    severity (Severity; 0 with no condition)
//   27     1    flags: 1 shelved, 2 out of service, 4 current (a snapshot
//               entry, not a transition)
//   28     1    cause (Cause)
//   29     1    name length (0..31)
//   30     1    value length (0..255)
//   31     1    user length (0..31)
//   32     1    comment length (0..255)
//   33     3    reserved, 0
//   36     8    limit, float64: the limit crossed (the state value for a
//               state alarm, the stale time in seconds for a stale one)
//   44     8    shelved until, int64 ns since the epoch (0: not shelved)
//   52     ...  name, value, user, comment bytes, no NUL
#ifndef VARSTORE_COMMON_ALARM_FORMAT_H
#define VARSTORE_COMMON_ALARM_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/event_format.h"

namespace varstore::alarms {

// The change stream's message of alarm records, and the subscribe flag that
// asks for it (a subscriber without the flag never gets one).
inline constexpr std::string_view kAlarmsMessage = events::kAlarms;
inline constexpr std::uint32_t kFlagAlarms = events::kFlagAlarms;

enum class AlarmState : std::uint8_t {
  kNormal = 0,
  kActiveUnacked = 1,   // active, not acknowledged
  kActiveAcked = 2,     // active, acknowledged
  kReturnedUnacked = 3  // back to normal, not acknowledged
};

enum class Condition : std::uint8_t {
  kNone = 0,
  kHiHi = 1,
  kHi = 2,
  kLo = 3,
  kLoLo = 4,
  kState = 5,  // an integer state listed as an alarm value
  kStale = 6   // not written for longer than the stale time
};

enum class Severity : std::uint8_t { kNone = 0, kLow = 1, kMedium = 2, kHigh = 3, kCritical = 4 };

enum class Cause : std::uint8_t {
  kValue = 1,         // a value written (or its absence: stale)
  kClock = 2,         // a delay ran out, a shelve ended
  kAcknowledge = 3,   // an operator acknowledged it
  kShelve = 4,        // shelved
  kUnshelve = 5,      // unshelved by an operator
  kOutOfService = 6,  // taken out of service
  kInService = 7,     // back in service
  kDefined = 8,       // defined or changed
  kRemoved = 9        // its definition removed
};

inline constexpr std::uint8_t kFlagShelved = 1;
inline constexpr std::uint8_t kFlagOutOfService = 2;
inline constexpr std::uint8_t kFlagCurrent = 4;

inline constexpr std::size_t kRecordHeaderSize = 52;
inline constexpr std::size_t kMaxNameLength = 31;
inline constexpr std::size_t kMaxUserLength = 31;
inline constexpr std::size_t kMaxTextLength = 255;
inline constexpr std::size_t kSkippedOffset = 16;

constexpr std::string_view state_word(AlarmState s) {
  switch (s) {
    case AlarmState::kNormal:
      return "normal";
    case AlarmState::kActiveUnacked:
      return "active_unacked";
    case AlarmState::kActiveAcked:
      return "active_acked";
    case AlarmState::kReturnedUnacked:
      return "returned_unacked";
  }
  return "normal";
}

constexpr std::string_view condition_word(Condition c) {
  switch (c) {
    case Condition::kNone:
      return "none";
    case Condition::kHiHi:
      return "hihi";
    case Condition::kHi:
      return "hi";
    case Condition::kLo:
      return "lo";
    case Condition::kLoLo:
      return "lolo";
    case Condition::kState:
      return "state";
    case Condition::kStale:
      return "stale";
  }
  return "none";
}

constexpr std::string_view severity_word(Severity s) {
  switch (s) {
    case Severity::kNone:
      return "none";
    case Severity::kLow:
      return "low";
    case Severity::kMedium:
      return "medium";
    case Severity::kHigh:
      return "high";
    case Severity::kCritical:
      return "critical";
  }
  return "none";
}

constexpr std::string_view cause_word(Cause c) {
  switch (c) {
    case Cause::kValue:
      return "value";
    case Cause::kClock:
      return "clock";
    case Cause::kAcknowledge:
      return "acknowledge";
    case Cause::kShelve:
      return "shelve";
    case Cause::kUnshelve:
      return "unshelve";
    case Cause::kOutOfService:
      return "out_of_service";
    case Cause::kInService:
      return "in_service";
    case Cause::kDefined:
      return "defined";
    case Cause::kRemoved:
      return "removed";
  }
  return "value";
}

// Reading words back: false for a word that names none.
template <typename Enum, typename WordOf>
constexpr bool from_word(std::string_view word, Enum last, WordOf word_of, Enum &out) {
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    if (word_of(static_cast<Enum>(i)) == word) {
      out = static_cast<Enum>(i);
      return true;
    }
  }
  return false;
}
inline bool state_of_word(std::string_view w, AlarmState &out) {
  return from_word(w, AlarmState::kReturnedUnacked, state_word, out);
}
inline bool condition_of_word(std::string_view w, Condition &out) {
  return from_word(w, Condition::kStale, condition_word, out);
}
inline bool severity_of_word(std::string_view w, Severity &out) {
  return from_word(w, Severity::kCritical, severity_word, out);
}

// One alarm record; the texts point into the caller's storage.
struct AlarmRecord {
  std::uint64_t seq = 0;
  std::int64_t time_ns = 0;
  std::uint32_t skipped = 0;
  std::int32_t id = 0;
  AlarmState state = AlarmState::kNormal;
  Condition condition = Condition::kNone;
  Severity severity = Severity::kNone;
  std::uint8_t flags = 0;
  Cause cause = Cause::kValue;
  double limit = 0;
  std::int64_t shelved_until_ns = 0;
  std::string_view name, value, user, comment;
};

inline void append_record(std::string &out, const AlarmRecord &r) {
  const std::size_t n = events::clamp_length(r.name, kMaxNameLength),
                    v = events::clamp_length(r.value, kMaxTextLength),
                    u = events::clamp_length(r.user, kMaxUserLength),
                    c = events::clamp_length(r.comment, kMaxTextLength);
  const std::size_t start = out.size();
  out.resize(start + kRecordHeaderSize + n + v + u + c);
  auto *p = reinterpret_cast<unsigned char *>(out.data() + start);
  events::put_le(p, r.seq);
  events::put_le(p + 8, r.time_ns);
  events::put_le(p + 16, r.skipped);
  events::put_le(p + 20, r.id);
  p[24] = static_cast<unsigned char>(r.state);
  p[25] = static_cast<unsigned char>(r.condition);
  p[26] = static_cast<unsigned char>(r.severity);
  p[27] = r.flags;
  p[28] = static_cast<unsigned char>(r.cause);
  p[29] = static_cast<unsigned char>(n);
  p[30] = static_cast<unsigned char>(v);
  p[31] = static_cast<unsigned char>(u);
  p[32] = static_cast<unsigned char>(c);
  p[33] = p[34] = p[35] = 0;
  events::put_f64(p + 36, r.limit);
  events::put_le(p + 44, r.shelved_until_ns);
  char *text = out.data() + start + kRecordHeaderSize;
  // An empty text may have no storage at all.
  const auto put = [](char *to, std::string_view from, std::size_t count) {
    if (count > 0) std::memcpy(to, from.data(), count);
  };
  put(text, r.name, n);
  put(text + n, r.value, v);
  put(text + n + v, r.user, u);
  put(text + n + v + u, r.comment, c);
}

// Reads the record at data[offset]; false when the bytes there are not a
// whole well-formed record.  On success offset moves past it.
inline bool read_record(std::string_view data, std::size_t &offset, AlarmRecord &r) {
  if (offset > data.size() || data.size() - offset < kRecordHeaderSize) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(data.data() + offset);
  const std::size_t n = p[29], v = p[30], u = p[31], c = p[32];
  if (n > kMaxNameLength || u > kMaxUserLength || p[24] > 3 || p[25] > 6 || p[26] > 4) return false;
  const std::size_t size = kRecordHeaderSize + n + v + u + c;
  if (data.size() - offset < size) return false;
  r.seq = events::get_le<std::uint64_t>(p);
  r.time_ns = events::get_le<std::int64_t>(p + 8);
  r.skipped = events::get_le<std::uint32_t>(p + 16);
  r.id = events::get_le<std::int32_t>(p + 20);
  r.state = static_cast<AlarmState>(p[24]);
  r.condition = static_cast<Condition>(p[25]);
  r.severity = static_cast<Severity>(p[26]);
  r.flags = p[27];
  r.cause = static_cast<Cause>(p[28]);
  r.limit = events::get_f64(p + 36);
  r.shelved_until_ns = events::get_le<std::int64_t>(p + 44);
  const char *text = data.data() + offset + kRecordHeaderSize;
  r.name = std::string_view(text, n);
  r.value = std::string_view(text + n, v);
  r.user = std::string_view(text + n + v, u);
  r.comment = std::string_view(text + n + v + u, c);
  offset += size;
  return true;
}

}  // namespace varstore::alarms

#endif
