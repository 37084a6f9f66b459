// Finds a cell by its id without a lock.
//
// Ids 0 to INT32_MAX map through a three-level table of atomic pointers
// whose inner blocks are made on first use and kept until the table goes, so
// a reader never meets a freed block.  Only the registry writes it, under the
// registry lock; readers load with acquire and see a cell only once it is
// whole.  A cell found stays valid until the next Clear(), as with any
// lookup; a negative id (a file may carry one) is not held here: the caller
// asks its map.
#ifndef VARSTORE_STORE_ID_TABLE_H
#define VARSTORE_STORE_ID_TABLE_H

#include <atomic>
#include <cstdint>
#include <memory>

class cpvar;

class IdTable {
 public:
  IdTable() = default;
  ~IdTable();
  IdTable(const IdTable &) = delete;
  IdTable &operator=(const IdTable &) = delete;

  cpvar *find(int32_t id) const {
    if (id < 0) return nullptr;
    const Middle *middle = top_[Top(id)].load(std::memory_order_acquire);
    if (middle == nullptr) return nullptr;
    const Leaf *leaf = middle->leaves[Mid(id)].load(std::memory_order_acquire);
    if (leaf == nullptr) return nullptr;
    return leaf->cells[Low(id)].load(std::memory_order_acquire);
  }

  // Calls visit for every cell held, in id order.  Registry lock held.
  template <typename Visit>
  void for_each(Visit &&visit) const {
    for (const auto &m : top_) {
      const Middle *middle = m.load(std::memory_order_relaxed);
      if (middle == nullptr) continue;
      for (const auto &l : middle->leaves) {
        const Leaf *leaf = l.load(std::memory_order_relaxed);
        if (leaf == nullptr || leaf->used == 0) continue;
        for (const auto &c : leaf->cells) {
          cpvar *cell = c.load(std::memory_order_relaxed);
          if (cell != nullptr) visit(cell);
        }
      }
    }
  }

  // Writers, registry lock held.  put() may throw std::bad_alloc, with the
  // table as it was.
  void put(int32_t id, cpvar *cell);
  void erase(int32_t id);
  void clear();

 private:
  static constexpr int kLowBits = 11, kMidBits = 10, kTopBits = 10;
  static size_t Top(int32_t id) { return static_cast<uint32_t>(id) >> (kLowBits + kMidBits); }
  static size_t Mid(int32_t id) {
    return (static_cast<uint32_t>(id) >> kLowBits) & ((1u << kMidBits) - 1);
  }
  static size_t Low(int32_t id) { return static_cast<uint32_t>(id) & ((1u << kLowBits) - 1); }

  struct Leaf {
    std::atomic<cpvar *> cells[1 << kLowBits] = {};
    size_t used = 0;  // cells set, for clear()
  };
  struct Middle {
    std::atomic<Leaf *> leaves[1 << kMidBits] = {};
  };
  std::atomic<Middle *> top_[1 << kTopBits] = {};
};

#endif
