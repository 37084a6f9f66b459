#include "store/cell_pool.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace {

// A slot holds one cell, or the link of the free list when unused.
constexpr size_t kSlotAlign = std::max(alignof(cpvar), alignof(void *));
constexpr size_t kSlotSize =
    (std::max(sizeof(cpvar), sizeof(void *)) + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
// The first block holds a few dozen cells; each next one as many as all
// before it, up to kMaxGrowth, so a block never wastes more than the store
// already uses.
constexpr size_t kFirstSlots = 64;
constexpr size_t kMaxGrowth = size_t{1} << 16;
// Large blocks are placed on huge-page boundaries and asked to be backed by
// huge pages (platform/pages.h).

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

CellPool::~CellPool() {
  free_blocks();
}

bool CellPool::add_block(size_t slots) {
  if (slots > SIZE_MAX / kSlotSize / 2) return false;
  const size_t bytes = round_up(slots * kSlotSize, varstore::platform::page_size());
  const varstore::platform::PageRun run = varstore::platform::map_pages(bytes);
  if (run.base == nullptr) return false;
  try {
    blocks_.push_back(Block{run, bytes / kSlotSize});
  } catch (const std::bad_alloc &) {
    varstore::platform::unmap_pages(run);
    return false;
  }
  ASAN_POISON_MEMORY_REGION(run.base, bytes);
  next_ = 0;
  total_slots_ += bytes / kSlotSize;
  return true;
}

CellPool::Ptr CellPool::make() {
  varstore::platform::LockGuard guard(lock_);
  void *slot = nullptr;
  if (free_ != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(free_, kSlotSize);
    slot = free_;
    free_ = free_->next;
  } else {
    if (blocks_.empty() || next_ == blocks_.back().slots) {
      size_t grow = std::clamp(total_slots_, kFirstSlots, kMaxGrowth);
      if (!add_block(grow)) return Ptr(nullptr, Release{this});
    }
    slot = blocks_.back().pages.base + next_ * kSlotSize;
    ++next_;
    ASAN_UNPOISON_MEMORY_REGION(slot, kSlotSize);
  }
  ++live_;
  return Ptr(new (slot) cpvar(shared_), Release{this});
}

void CellPool::release(cpvar *cell) {
  if (cell == nullptr) return;
  varstore::platform::LockGuard guard(lock_);
  cell->~cpvar();
  auto *slot = reinterpret_cast<FreeSlot *>(cell);
  slot->next = free_;
  free_ = slot;
  ASAN_POISON_MEMORY_REGION(slot, kSlotSize);
  --live_;
}

void CellPool::reserve(size_t n) {
  size_t room = blocks_.empty() ? 0 : blocks_.back().slots - next_;
  if (room >= n) return;
  // The rest of the last block stays unused; it was never touched.
  add_block(n);
}

void CellPool::trim() {
  if (live_ == 0) free_blocks();
}

void CellPool::free_blocks() {
  for (const Block &block : blocks_) {
    ASAN_UNPOISON_MEMORY_REGION(block.pages.map, block.pages.mapped_bytes);
    varstore::platform::unmap_pages(block.pages);
  }
  blocks_.clear();
  free_ = nullptr;
  next_ = 0;
  total_slots_ = 0;
}
