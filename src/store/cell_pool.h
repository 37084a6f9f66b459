// Memory for the value cells of one registry.
//
// Cells are made in slots of large blocks taken straight from the system
// rather than by one heap allocation each: a load of a million variables
// then touches a few hundred huge pages instead of some two hundred thousand
// small ones, and the cells of a cleared store go back at once.  A released
// slot is reused by the next cell made.  Blocks grow with the store (a small
// store keeps small blocks); reserve() makes room for a known number of
// cells in one block.
//
// make() and release() take the lock given (the registry lock, re-entrant),
// so a cell can be dropped anywhere; the other calls are made with it held.
// Every cell must be released before the pool goes; trim() gives the blocks
// back once no cell is live.
#ifndef VARSTORE_STORE_CELL_POOL_H
#define VARSTORE_STORE_CELL_POOL_H

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/lock.h"
#include "platform/pages.h"
#include "store/cell.h"
#include "store/cell_shared.h"

class CellPool {
 public:
  CellPool(CellShared &shared, varstore::platform::LockHandle lock)
      : shared_(shared), lock_(lock) {}
  ~CellPool();
  CellPool(const CellPool &) = delete;
  CellPool &operator=(const CellPool &) = delete;

  // Gives a cell made by make() back to its pool.
  struct Release {
    CellPool *pool = nullptr;
    void operator()(cpvar *cell) const { pool->release(cell); }
  };
  using Ptr = std::unique_ptr<cpvar, Release>;

  // A new cell of the registry's shared state; empty without memory.
  Ptr make();
  // Destroys the cell and frees its slot.
  void release(cpvar *cell);
  // Room for n more cells without a further block; only a hint.
  void reserve(size_t n);
  // Returns every block to the system when no cell is live.
  void trim();

  size_t live() const { return live_; }

 private:
  struct Block {
    varstore::platform::PageRun pages;  // the first slot at pages.base
    size_t slots;
  };
  struct FreeSlot {
    FreeSlot *next;
  };

  bool add_block(size_t slots);
  void free_blocks();

  CellShared &shared_;
  varstore::platform::LockHandle lock_;
  std::vector<Block> blocks_;
  size_t next_ = 0;  // the first slot never used in the last block
  FreeSlot *free_ = nullptr;
  size_t live_ = 0;
  size_t total_slots_ = 0;
};

using CellPtr = CellPool::Ptr;

#endif
