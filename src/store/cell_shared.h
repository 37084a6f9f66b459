// What the value cells of one registry share.  The registry owns it and
// hands it to each cell it makes, so that a cell never looks for its owner.
#ifndef VARSTORE_STORE_CELL_SHARED_H
#define VARSTORE_STORE_CELL_SHARED_H

#include <atomic>

#include "platform/lock.h"
#include "store/change_log.h"
#include "store/durability.h"

struct CellShared {
  explicit CellShared(varstore::platform::LockHandle lock)
      : value_lock(lock),
        changes(lock, ChangeLog::kStream, &recording),
        journal(lock, ChangeLog::kJournal, &recording) {}
  CellShared(const CellShared &) = delete;
  CellShared &operator=(const CellShared &) = delete;

  void mark_dirty() { dirty.store(true, std::memory_order_relaxed); }

  // Every value operation of every cell runs under it, so each is atomic
  // with respect to every other.
  varstore::platform::LockHandle value_lock;
  // Set when something that the variable file keeps has changed since the
  // last save.
  std::atomic<bool> dirty{false};
  // The change stream's log, and the journal's: it records only what the
  // variable file keeps (definitions, persisted values).
  // A bit per log that watches (the logs set it): one test for a writer.
  std::atomic<uint8_t> recording{0};
  ChangeLog changes;
  ChangeLog journal;
  // Readers of the journal's progress: a remote write may wait for its record.
  Durability durability;
};

#endif
