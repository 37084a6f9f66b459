#include "store/cell_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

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
// Blocks of at least this size are placed on huge-page boundaries and asked
// to be backed by huge pages.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = 2 * kHugePage;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

CellPool::~CellPool() {
  free_blocks();
}

bool CellPool::add_block(size_t slots) {
  if (slots > SIZE_MAX / kSlotSize / 2) return false;
  const size_t bytes = round_up(slots * kSlotSize, page_size());
  const bool huge = bytes >= kHugeFrom;
  const size_t mapped_bytes = huge ? bytes + kHugePage : bytes;
  void *mapped =
      mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  char *base = static_cast<char *>(mapped);
  if (huge) {
    base = reinterpret_cast<char *>(round_up(reinterpret_cast<uintptr_t>(base), kHugePage));
    // Only a request: without huge pages the block works the same.
    madvise(base, bytes, MADV_HUGEPAGE);
  }
  try {
    blocks_.push_back(Block{base, mapped, mapped_bytes, bytes / kSlotSize});
  } catch (const std::bad_alloc &) {
    munmap(mapped, mapped_bytes);
    return false;
  }
  ASAN_POISON_MEMORY_REGION(base, bytes);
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
    slot = blocks_.back().base + next_ * kSlotSize;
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
    ASAN_UNPOISON_MEMORY_REGION(block.mapped, block.mapped_bytes);
    munmap(block.mapped, block.mapped_bytes);
  }
  blocks_.clear();
  free_ = nullptr;
  next_ = 0;
  total_slots_ = 0;
}
