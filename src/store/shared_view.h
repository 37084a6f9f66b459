// The store's shared view: the sealed memory that local readers map
// read-only to read values without a round trip (layout: common/view_layout.h,
// contract: docs/view.md).
//
// The registry gives each live cell a slot and frees the slots of the cells
// it clears; the cell publishes its value and name into its slot under the
// value lock, so that each slot has one writer at a time and readers never
// hold a writer up.  Slots are handed out under the registry lock; a full
// chain of segments grows by one new segment (twice the last one's slots),
// so that nothing a reader maps ever moves.  segment_fd may be called from
// any thread (vard's handover), also while the view grows or closes.
#ifndef VARSTORE_STORE_SHARED_VIEW_H
#define VARSTORE_STORE_SHARED_VIEW_H

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/view_layout.h"
#include "platform/sealed_memory.h"

class SharedView {
 public:
  SharedView() = default;
  ~SharedView() { close(); }
  SharedView(const SharedView &) = delete;
  SharedView &operator=(const SharedView &) = delete;

  // Makes the first segment for a store of this run id; false (and no
  // view) when the system offers no sealed memory.
  bool open(uint64_t run_id);
  bool is_open() const { return header_ != nullptr; }
  // Marks the view closed for its readers (the store stopped) and lets go of
  // the memory; readers keep what they map.
  void close();

  // A slot for a variable, named and typed as a text "" (registry lock held);
  // nullptr when the view is closed or has no memory for another segment.
  char *take_slot(int32_t id, const char *name_field);
  // Marks a slot free (registry lock and value lock held).
  void free_slot(char *slot);
  // Counts a change of a slot's name for readers' indexes (value lock held).
  void note_directory_change();

  // A descriptor of segment `index` for a reader, the caller's to close; -1
  // past the last segment or when closed.
  int segment_fd(int index);

 private:
  bool grow();  // mutex_ held

  std::mutex mutex_;  // segments_ against segment_fd and close
  std::vector<varstore::platform::SealedMemory> segments_;
  char *header_ = nullptr;
  uint64_t run_id_ = 0;
  uint32_t next_slot_ = 0;
  std::vector<uint32_t> free_slots_;
};

// The writer's side of a slot: one writer at a time, the value lock held.
inline void view_publish_int(char *slot, int32_t value) {
  namespace c = varstore::common;
  const uint64_t v = c::begin_slot_write(slot);
  c::store_relaxed<int32_t>(slot + c::kSlotTypeAt, VAR_TYPE_INT);
  c::store_relaxed<int64_t>(slot + c::kSlotNumberAt, value);
  c::end_slot_write(slot, v);
}
inline void view_publish_real(char *slot, double value) {
  namespace c = varstore::common;
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint64_t v = c::begin_slot_write(slot);
  c::store_relaxed<int32_t>(slot + c::kSlotTypeAt, VAR_TYPE_DOUBLE);
  c::store_relaxed<int64_t>(slot + c::kSlotNumberAt, bits);
  c::end_slot_write(slot, v);
}
// The host's own lock-free read of a number (ipvar_geti, ipvar_getd): the
// slot's type and number under its sequence lock.  False for no slot, a slot
// freed meanwhile, or one that stays busy for a few tries (a writer holds
// the value lock: take it and read the cell instead).
inline bool view_read_number(const char *slot, int32_t *type, int64_t *number) {
  namespace c = varstore::common;
  if (slot == nullptr) return false;
  for (int tries = 0; tries < 16; ++tries) {
    const uint64_t before = c::load_acquire<uint64_t>(slot + c::kSlotVersionAt);
    if ((before & 1) != 0) continue;
    *type = c::load_relaxed<int32_t>(slot + c::kSlotTypeAt);
    *number = c::load_relaxed<int64_t>(slot + c::kSlotNumberAt);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (c::load_relaxed<uint64_t>(slot + c::kSlotVersionAt) != before) continue;
    return *type == VAR_TYPE_INT || *type == VAR_TYPE_DOUBLE || *type == VAR_TYPE_STRING;
  }
  return false;
}
inline double view_real(int64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// text: NUL-terminated, at most VAR_TEXT_SIZE - 1 bytes taken.
void view_publish_text(char *slot, const char *text);
// The id and name (a field of VAR_NAME_SIZE, NUL-padded or full).
void view_publish_name(char *slot, int32_t id, const char *name_field);

#endif
