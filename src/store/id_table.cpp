/*
 * Maps ids to cells through three levels of blocks that lock-free readers may walk while the
 * registry writes. Blocks are only added until the destructor runs, which frees them but not the
 * cells, and needs all readers gone.
 */
#include "store/id_table.h"

IdTable::~IdTable() {
  for (auto &m : top_) {
    Middle *middle = m.load(std::memory_order_relaxed);
    if (middle == nullptr) continue;
    for (auto &l : middle->leaves) delete l.load(std::memory_order_relaxed);
    delete middle;
  }
}

void IdTable::put(int32_t id, cpvar *cell) {
  if (id < 0) return;
  Middle *middle = top_[Top(id)].load(std::memory_order_relaxed);
  if (middle == nullptr) {
    middle = new Middle;
    // Release publishes the block only after its pointers are zeroed, so a reader sees null or a
    // whole block.
    top_[Top(id)].store(middle, std::memory_order_release);
  }
  Leaf *leaf = middle->leaves[Mid(id)].load(std::memory_order_relaxed);
  if (leaf == nullptr) {
    leaf = new Leaf;
    middle->leaves[Mid(id)].store(leaf, std::memory_order_release);
  }
  // Id 5000 lies in top slot 0, middle slot 2 (5000 >> 11) and cell 904 (5000 - 4096).
  std::atomic<cpvar *> &slot = leaf->cells[Low(id)];
  // Replacing a cell must not count twice, as clear() and for_each() skip leaves whose count is 0.
  if (slot.load(std::memory_order_relaxed) == nullptr) ++leaf->used;
  slot.store(cell, std::memory_order_release);
}

void IdTable::erase(int32_t id) {
  if (id < 0) return;
  Middle *middle = top_[Top(id)].load(std::memory_order_relaxed);
  Leaf *leaf =
      middle != nullptr ? middle->leaves[Mid(id)].load(std::memory_order_relaxed) : nullptr;
  if (leaf == nullptr) return;
  std::atomic<cpvar *> &slot = leaf->cells[Low(id)];
  if (slot.load(std::memory_order_relaxed) != nullptr) --leaf->used;
  slot.store(nullptr, std::memory_order_release);
}

void IdTable::clear() {
  // Blocks stay: a reader may still be walking them.
  for (auto &m : top_) {
    Middle *middle = m.load(std::memory_order_relaxed);
    if (middle == nullptr) continue;
    for (auto &l : middle->leaves) {
      Leaf *leaf = l.load(std::memory_order_relaxed);
      if (leaf == nullptr || leaf->used == 0) continue;
      for (auto &c : leaf->cells) c.store(nullptr, std::memory_order_release);
      leaf->used = 0;
    }
  }
}
