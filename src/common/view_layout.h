// The layout of the store's shared view: the read-only memory that local
// readers map to read values without a round trip (docs/view.md is its
// contract).  The library writes it, the C/C++ client reads it; the Python
// client mirrors these numbers.
//
// The view is a chain of segments, each its own sealed memory file: segment
// k holds kFirstSegmentSlots << k slots behind a header page, so that the
// view grows by new segments and never moves what a reader has mapped.
// Segment 0's header is the view's header.  Every field is little-endian
// (the machine's own order: readers share the writer's machine), at an
// offset of its own; nothing holds a pointer.
//
// Each slot is published with a sequence lock: its version is odd while the
// one writer (holding the store's value lock) changes it, and grows by 2 for
// every change.  A reader loads the version, copies the fields, then loads
// the version again and retries when the two differ or the first was odd.
// The copies below are relaxed atomic accesses of whole words, so that a
// read that meets a write is a race the language allows (it only retries).
// Nothing here makes a system call.
#ifndef VARSTORE_COMMON_VIEW_LAYOUT_H
#define VARSTORE_COMMON_VIEW_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "varstore/varstore.h"

namespace varstore::common {

inline constexpr std::uint64_t kViewMagic = 0x3157454956524156ull;  // "VARVIEW1"
inline constexpr std::uint32_t kViewLayoutVersion = 1;
inline constexpr std::size_t kViewHeaderSize = 4096;  // a page before each segment's slots
inline constexpr std::size_t kViewSlotSize = 320;
inline constexpr std::uint32_t kFirstSegmentSlots = 1024;
inline constexpr std::uint32_t kMaxViewSegments = 20;  // about a billion slots in all

// Header fields (segment 0 carries them all; a later segment only the first
// four, which name it).
inline constexpr std::size_t kViewMagicAt = 0;        // u64 kViewMagic
inline constexpr std::size_t kViewLayoutAt = 8;       // u32 kViewLayoutVersion
inline constexpr std::size_t kViewSegmentAt = 12;     // u32 this segment's index
inline constexpr std::size_t kViewBootAt = 16;        // u64 the store's run id
inline constexpr std::size_t kViewSlotSizeAt = 24;    // u32 kViewSlotSize
inline constexpr std::size_t kViewFirstSlotsAt = 28;  // u32 kFirstSegmentSlots
inline constexpr std::size_t kViewClosedAt = 32;      // u32 1 once the store stopped
inline constexpr std::size_t kViewSegmentsAt = 36;    // u32 segments made (the generation)
inline constexpr std::size_t kViewSlotCountAt = 40;   // u32 slots handed out, over all segments
inline constexpr std::size_t kViewDirectoryAt = 48;  // u64 +1 for each slot given, renamed or freed

// Slot fields.
inline constexpr std::size_t kSlotVersionAt = 0;  // u64 sequence lock
inline constexpr std::size_t kSlotSerialAt = 8;   // u32 +1 each time the slot gets a variable
inline constexpr std::size_t kSlotIdAt = 12;      // i32 the variable's id
inline constexpr std::size_t kSlotTypeAt = 16;    // i32 VAR_TYPE_*, or kSlotFree
inline constexpr std::size_t kSlotLengthAt = 20;  // u32 the text's length (type VAR_TYPE_STRING)
inline constexpr std::size_t kSlotNumberAt = 24;  // i64 (VAR_TYPE_INT) or f64 (VAR_TYPE_DOUBLE)
inline constexpr std::size_t kSlotNameAt = 32;    // VAR_NAME_SIZE bytes, NUL-padded
inline constexpr std::size_t kSlotTextAt = 64;    // VAR_TEXT_SIZE bytes: text, NUL, zeros
inline constexpr std::int32_t kSlotFree = -1;
static_assert(kSlotNameAt + VAR_NAME_SIZE == kSlotTextAt);
static_assert(kSlotTextAt + VAR_TEXT_SIZE == kViewSlotSize);
static_assert(kViewSlotSize % 64 == 0 && kViewHeaderSize % 64 == 0);

inline constexpr std::uint32_t segment_slots(std::uint32_t segment) {
  return kFirstSegmentSlots << segment;
}
inline constexpr std::size_t segment_bytes(std::uint32_t segment) {
  return kViewHeaderSize + static_cast<std::size_t>(segment_slots(segment)) * kViewSlotSize;
}
// The first slot of a segment: kFirstSegmentSlots * (2^segment - 1).
inline constexpr std::uint64_t segment_base(std::uint32_t segment) {
  return static_cast<std::uint64_t>(kFirstSegmentSlots) * ((std::uint64_t{1} << segment) - 1);
}
struct SlotPlace {
  std::uint32_t segment;
  std::size_t offset;  // bytes from the segment's start
};
inline SlotPlace slot_place(std::uint32_t slot) {
  const std::uint64_t n = static_cast<std::uint64_t>(slot) / kFirstSegmentSlots + 1;
  const auto segment = static_cast<std::uint32_t>(63 - __builtin_clzll(n));
  const std::uint64_t within = slot - segment_base(segment);
  return {segment, kViewHeaderSize + static_cast<std::size_t>(within) * kViewSlotSize};
}

// The request on the local endpoint that hands the view over: frame 0 this
// word, frame 1 (optional) the first segment wanted, an int32.  The reply:
// status 0, the result (an int32: VAR_OK, VAR_ERR_DENIED for a peer that
// may not read every variable, VAR_ERR_UNAVAILABLE while no view is served,
// VAR_ERR_PARAM for a bad frame 1), the number of segments handed (an
// int32), with their descriptors, in segment order, attached to the reply's
// first byte.
inline constexpr std::string_view kViewRequest = "view";

// Word access that the language lets a reader race with a writer.
template <typename T>
inline T load_relaxed(const char *at) {
  return __atomic_load_n(reinterpret_cast<const T *>(at), __ATOMIC_RELAXED);
}
template <typename T>
inline T load_acquire(const char *at) {
  return __atomic_load_n(reinterpret_cast<const T *>(at), __ATOMIC_ACQUIRE);
}
template <typename T>
inline void store_relaxed(char *at, T value) {
  __atomic_store_n(reinterpret_cast<T *>(at), value, __ATOMIC_RELAXED);
}
template <typename T>
inline void store_release(char *at, T value) {
  __atomic_store_n(reinterpret_cast<T *>(at), value, __ATOMIC_RELEASE);
}

// Copies bytes (a multiple of 8, both ends 8-aligned) word by word.
inline void copy_words_out(char *to, const char *from, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 8) {
    const std::uint64_t w = load_relaxed<std::uint64_t>(from + i);
    std::memcpy(to + i, &w, 8);
  }
}
inline void copy_words_in(char *to, const char *from, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, 8);
    store_relaxed<std::uint64_t>(to + i, w);
  }
}
// The words that a text of this length fills, its NUL included.
inline constexpr std::size_t text_words_bytes(std::size_t length) {
  return (length + 1 + 7) & ~std::size_t{7};
}

// The writer's side of a slot's sequence lock; one writer at a time (the
// store's value lock).
inline std::uint64_t begin_slot_write(char *slot) {
  const std::uint64_t v = load_relaxed<std::uint64_t>(slot + kSlotVersionAt);
  store_relaxed<std::uint64_t>(slot + kSlotVersionAt, v + 1);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  return v + 2;
}
inline void end_slot_write(char *slot, std::uint64_t version) {
  store_release<std::uint64_t>(slot + kSlotVersionAt, version);
}

// One slot as a reader copied it.
struct SlotCopy {
  std::uint64_t version = 0;
  std::uint32_t serial = 0;
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::int64_t number = 0;            // VAR_TYPE_INT: the value; VAR_TYPE_DOUBLE: its bits
  char name[VAR_NAME_SIZE + 1] = {};  // NUL-terminated
  char text[VAR_TEXT_SIZE] = {};      // NUL-terminated; "" unless a text was asked for
};

// One attempt of the reader's side: false when a write was in progress or
// came between (try again).  The name and text are cut to their fields
// whatever the memory holds.
inline bool try_copy_slot(const char *slot, SlotCopy *copy, bool with_text) {
  const std::uint64_t before = load_acquire<std::uint64_t>(slot + kSlotVersionAt);
  if ((before & 1) != 0) return false;
  copy->serial = load_relaxed<std::uint32_t>(slot + kSlotSerialAt);
  copy->id = load_relaxed<std::int32_t>(slot + kSlotIdAt);
  copy->type = load_relaxed<std::int32_t>(slot + kSlotTypeAt);
  std::uint32_t length = load_relaxed<std::uint32_t>(slot + kSlotLengthAt);
  copy->number = load_relaxed<std::int64_t>(slot + kSlotNumberAt);
  copy_words_out(copy->name, slot + kSlotNameAt, VAR_NAME_SIZE);
  if (length > VAR_TEXT_SIZE - 1) length = VAR_TEXT_SIZE - 1;
  const bool text = with_text && copy->type == VAR_TYPE_STRING;
  if (text) copy_words_out(copy->text, slot + kSlotTextAt, text_words_bytes(length));
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (load_relaxed<std::uint64_t>(slot + kSlotVersionAt) != before) return false;
  copy->version = before;
  copy->name[VAR_NAME_SIZE] = '\0';
  copy->name[strnlen(copy->name, VAR_NAME_SIZE)] = '\0';
  copy->text[text ? length : 0] = '\0';
  return true;
}

}  // namespace varstore::common

#endif
