// What the store knows of how its changes reach the disk, for an operator:
// the state of the journal, the last whole-file save, whether the disk
// refuses writes, whether the last start recovered from damage and whether
// another process was refused the variable file.  Written by the journal,
// the load, the saves and the file lock; read by the status procedure.
//
// Every member is read and written under the one mutex: status is asked for
// rarely and each update is a handful of stores, so nothing here is worth a
// lock-free design; only the disk state, which every remote write asks, is
// kept beside the figures in an atomic.  Times are seconds since the epoch, 0 for never.
#ifndef VARSTORE_STORE_STORE_HEALTH_H
#define VARSTORE_STORE_STORE_HEALTH_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct StoreHealthFigures {
  std::string file;  // the variable file served

  // The journal.
  bool journal_on = false;
  bool journal_failing = false;  // appends or syncs refused (the disk state)
  std::string journal_error;     // the system's reason while failing
  double journal_last_sync = 0;
  uint64_t journal_bytes = 0;     // the journal's size on disk
  uint64_t journal_failures = 0;  // times the journal began failing
  uint64_t journal_appends = 0;   // writes of records to the journal that worked
  uint64_t journal_appended_bytes = 0;
  uint64_t journal_syncs = 0;  // syncs of the journal that worked

  // What a remote write meets while the disk fails: refused (the default),
  // or taken into memory when the host prefers that ([var]
  // keep_writing_without_disk).
  bool keep_writing_without_disk = false;

  // Whole-file saves (compactions and explicit saves).
  double last_save = 0;       // the last save that reached the file
  uint64_t saves = 0;         // saves that reached the file (with a journal: compactions)
  bool save_failing = false;  // the last save did not reach the file
  std::string save_error;
  uint64_t save_failures = 0;

  // The last load.
  bool recovered_from_damage = false;  // the journal was damaged before its tail
  std::string damaged_copy;            // where the damaged journal was kept
  uint64_t damaged_bytes_skipped = 0;
  uint64_t records_skipped = 0;  // records of the file or journal not taken, each said

  // The lock of the variable file.
  uint64_t lock_refusals = 0;  // other processes refused the file while this one holds it
  int32_t last_refused_pid = 0;
};

class StoreHealth {
 public:
  // Figures that others keep elsewhere (the file lock's refusals, which
  // other processes note in the lock file) are brought into every read by
  // refresh; nullptr for none.
  using Refresh = void (*)(StoreHealthFigures &);

  StoreHealthFigures read() const {
    StoreHealthFigures figures;
    Refresh refresh;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      figures = figures_;
      refresh = refresh_;
    }
    // Outside the mutex: the source takes locks of its own, which may be
    // held by one who updates this record.
    if (refresh != nullptr) refresh(figures);
    return figures;
  }
  void set_refresh(Refresh refresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_ = refresh;
  }
  void update(const std::function<void(StoreHealthFigures &)> &change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(figures_);
    refusing_.store(disk_failing(figures_) && !figures_.keep_writing_without_disk,
                    std::memory_order_release);
  }
  // The disk fails: the journal cannot append or sync, or, without a
  // journal, the last save did not reach the file.
  static bool disk_failing(const StoreHealthFigures &f) {
    return f.journal_on ? f.journal_failing : f.save_failing;
  }
  // Remote writes of what the file keeps are refused now; without the lock,
  // since every remote write asks.
  bool refusing_writes() const { return refusing_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  StoreHealthFigures figures_;
  Refresh refresh_ = nullptr;
  std::atomic<bool> refusing_{false};
};

#endif
