/*
 * Hands out fixed-size slots in a chain of shared memory segments and keeps the figures by which
 * readers find them. Opening makes segment 0, whose header also serves the whole chain: segment
 * count, slot count, directory counter and closed mark. Taking a slot reuses a freed one first,
 * else the next new index, and grows the chain when that index lies past its end. The methods work
 * under mutex_, while the view_publish functions touch one slot and rely on the caller's value
 * lock.
 */
#include "store/shared_view.h"

#include <unistd.h>

#include <new>

namespace c = varstore::common;

namespace {

constexpr const char *kMemoryName = "varstore-view";

// Relaxed stores are enough here, since grow announces the segment afterwards with a release store
// of the segment count.
void publish_header(char *segment, uint32_t index, uint64_t run_id) {
  c::store_relaxed<uint64_t>(segment + c::kViewMagicAt, c::kViewMagic);
  c::store_relaxed<uint32_t>(segment + c::kViewLayoutAt, c::kViewLayoutVersion);
  c::store_relaxed<uint32_t>(segment + c::kViewSegmentAt, index);
  c::store_relaxed<uint64_t>(segment + c::kViewBootAt, run_id);
  c::store_relaxed<uint32_t>(segment + c::kViewSlotSizeAt, c::kViewSlotSize);
  c::store_relaxed<uint32_t>(segment + c::kViewFirstSlotsAt, c::kFirstSegmentSlots);
}

// A separate load and store lose no step because the callers hold mutex_; the release puts the
// slot writes before the new count.
void bump_directory(char *header) {
  char *at = header + c::kViewDirectoryAt;
  c::store_release<uint64_t>(at, c::load_relaxed<uint64_t>(at) + 1);
}

}  // namespace

bool SharedView::open(uint64_t run_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (header_ != nullptr) return true;
  // grow copies run_id_ into the header, so it is set first; header_ is set last, so a failed grow
  // leaves the view closed.
  run_id_ = run_id;
  next_slot_ = 0;
  free_slots_.clear();
  if (!grow()) return false;
  header_ = segments_.front().base;
  return true;
}

bool SharedView::grow() {
  const auto index = static_cast<uint32_t>(segments_.size());
  if (index >= c::kMaxViewSegments) return false;
  try {
    // Room in the vector comes before the memory, so that push_back cannot throw and lose a
    // segment just made.
    segments_.reserve(index + 1);
  } catch (const std::bad_alloc &) {
    return false;
  }
  varstore::platform::SealedMemory memory =
      varstore::platform::make_sealed_memory(kMemoryName, c::segment_bytes(index));
  if (memory.base == nullptr) return false;
  publish_header(memory.base, index, run_id_);
  segments_.push_back(memory);
  // Readers learn of the segment only once it is whole.
  char *header = segments_.front().base;
  c::store_release<uint32_t>(header + c::kViewSegmentsAt, index + 1);
  return true;
}

void SharedView::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The mark is written first, since header_ points into the first segment, which the loop below
  // gives up.
  if (header_ != nullptr) c::store_release<uint32_t>(header_ + c::kViewClosedAt, 1);
  header_ = nullptr;
  for (auto &segment : segments_) varstore::platform::free_sealed_memory(segment);
  segments_.clear();
  free_slots_.clear();
  next_slot_ = 0;
}

char *SharedView::take_slot(int32_t id, const char *name_field) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (header_ == nullptr) return nullptr;
  uint32_t index;
  if (!free_slots_.empty()) {
    index = free_slots_.back();
    free_slots_.pop_back();
  } else {
    index = next_slot_;
    const c::SlotPlace place = c::slot_place(index);
    // next_slot_ moves on only after this, so a failed grow leaves the same index for the next
    // call.
    if (place.segment >= segments_.size() && !grow()) return nullptr;
    ++next_slot_;
  }
  const c::SlotPlace place = c::slot_place(index);
  char *slot = segments_[place.segment].base + place.offset;
  // A new variable in the slot: a reader's handle of the one before sees the
  // serial change and looks for its variable again.
  const uint64_t v = c::begin_slot_write(slot);
  c::store_relaxed<uint32_t>(slot + c::kSlotSerialAt,
                             c::load_relaxed<uint32_t>(slot + c::kSlotSerialAt) + 1);
  c::store_relaxed<int32_t>(slot + c::kSlotIdAt, id);
  c::store_relaxed<int32_t>(slot + c::kSlotTypeAt, VAR_TYPE_STRING);
  c::store_relaxed<uint32_t>(slot + c::kSlotLengthAt, 0);
  c::store_relaxed<int64_t>(slot + c::kSlotNumberAt, 0);
  char name[VAR_NAME_SIZE];
  std::memcpy(name, name_field, VAR_NAME_SIZE);
  c::copy_words_in(slot + c::kSlotNameAt, name, VAR_NAME_SIZE);
  const char zeros[8] = {};
  c::copy_words_in(slot + c::kSlotTextAt, zeros, sizeof zeros);
  c::end_slot_write(slot, v);
  // The count is a high-water mark: with slots 0 to 2 given it is 3, and freeing slot 1 and giving
  // it again leaves it at 3.
  if (index >= c::load_relaxed<uint32_t>(header_ + c::kViewSlotCountAt))
    c::store_release<uint32_t>(header_ + c::kViewSlotCountAt, index + 1);
  bump_directory(header_);
  return slot;
}

void SharedView::free_slot(char *slot) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (header_ == nullptr) return;
  // The segment is found by address; a pointer outside them all changes nothing.
  for (uint32_t s = 0; s < segments_.size(); ++s) {
    char *base = segments_[s].base;
    if (slot < base || slot >= base + segments_[s].size) continue;
    const uint64_t v = c::begin_slot_write(slot);
    c::store_relaxed<int32_t>(slot + c::kSlotTypeAt, c::kSlotFree);
    c::store_relaxed<int32_t>(slot + c::kSlotIdAt, 0);
    const char zeros[VAR_NAME_SIZE] = {};
    c::copy_words_in(slot + c::kSlotNameAt, zeros, VAR_NAME_SIZE);
    c::end_slot_write(slot, v);
    // Turns the address back into an index: a slot lying two slot sizes past the header of segment
    // s gets segment_base(s) + 2.
    const auto index = static_cast<uint32_t>(
        c::segment_base(s) +
        (static_cast<size_t>(slot - base) - c::kViewHeaderSize) / c::kViewSlotSize);
    try {
      free_slots_.push_back(index);
    } catch (const std::bad_alloc &) {
      // The slot stays free for readers and is not given again.
    }
    bump_directory(header_);
    return;
  }
}

void SharedView::note_directory_change() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (header_ != nullptr) bump_directory(header_);
}

int SharedView::segment_fd(int index) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (header_ == nullptr || index < 0 || static_cast<size_t>(index) >= segments_.size()) return -1;
  // Duplicated under the mutex, so close cannot give up the descriptor in between; a failing dup
  // also gives -1.
  return dup(segments_[static_cast<size_t>(index)].fd);
}

void view_publish_text(char *slot, const char *text) {
  // The padded copy is built before the slot write begins, which keeps the time that readers find
  // the slot busy short.
  char words[VAR_TEXT_SIZE];
  const size_t length = strnlen(text, VAR_TEXT_SIZE - 1);
  const size_t bytes = c::text_words_bytes(length);
  std::memcpy(words, text, length);
  std::memset(words + length, 0, bytes - length);
  const uint64_t v = c::begin_slot_write(slot);
  c::store_relaxed<int32_t>(slot + c::kSlotTypeAt, VAR_TYPE_STRING);
  c::store_relaxed<uint32_t>(slot + c::kSlotLengthAt, static_cast<uint32_t>(length));
  c::copy_words_in(slot + c::kSlotTextAt, words, bytes);
  c::end_slot_write(slot, v);
}

// Leaves the slot's serial and the directory counter alone, unlike take_slot;
// note_directory_change does the counting.
void view_publish_name(char *slot, int32_t id, const char *name_field) {
  char name[VAR_NAME_SIZE];
  std::memcpy(name, name_field, VAR_NAME_SIZE);
  const uint64_t v = c::begin_slot_write(slot);
  c::store_relaxed<int32_t>(slot + c::kSlotIdAt, id);
  c::copy_words_in(slot + c::kSlotNameAt, name, VAR_NAME_SIZE);
  c::end_slot_write(slot, v);
}
