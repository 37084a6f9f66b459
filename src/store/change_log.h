// The recording of changes: one hand-off shared by every consumer of them.
//
// A registry keeps one log per consumer: the change stream (drained by the
// remote-call module's publisher through the change feed) and the journal
// (drained by the library's journal thread).  While a log is on, each value
// cell that changes puts itself on the log's list of pending cells (once: a
// cell already pending only counts the write), and the one draining thread
// takes the list and reads each cell's latest state.  The writer's share,
// done under the value lock it holds anyway, is a few plain stores and at
// most one compare-and-swap per log: no system call, no allocation, no wait
// for the drainer.  Each cell keeps one PendingMark per log.
//
// Lock order: registry lock, then the drain lock, then the value lock.
// Writers take only the value lock; a drain takes the drain lock and, per
// cell, the value lock; a clear (registry lock held) takes the drain lock to
// forget the cells it frees.
#ifndef VARSTORE_STORE_CHANGE_LOG_H
#define VARSTORE_STORE_CHANGE_LOG_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/lock.h"
#include "varstore/companion.h"

class cpvar;
struct ChangeRecord;

// What one log has pending of one cell; written under the value lock.
struct PendingMark {
  uint8_t what = 0;       // kinds of change pending (the cell's own bits); 0: not pending
  cpvar *next = nullptr;  // written before the push, read after the take
};

class ChangeLog {
 public:
  // The consumers, each the index of its mark in a cell.
  enum Consumer : uint8_t { kStream = 0, kJournal = 1, kConsumers = 2 };

  // any is a byte that the logs of one store share: this log's bit is set
  // there while it watches, so that a writer tests one byte for all of them.
  ChangeLog(varstore::platform::LockHandle value_lock, Consumer consumer,
            std::atomic<uint8_t> *any = nullptr);
  ~ChangeLog();
  ChangeLog(const ChangeLog &) = delete;
  ChangeLog &operator=(const ChangeLog &) = delete;

  // Writer side, value lock held.
  bool watching() const { return watching_.load(std::memory_order_relaxed); }
  const std::atomic<bool> *watching_flag() const { return &watching_; }
  // The time of a change: the clock as the drainer last read it, so that a
  // writer never asks the system.  It lags by at most one drain interval.
  int64_t clock_ns() const { return clock_ns_.load(std::memory_order_relaxed); }
  // Marks a cell pending with what; puts it on the list when it was not
  // pending yet.
  void mark(cpvar *cell, PendingMark &mark, uint8_t what) {
    if (mark.what == 0) {
      mark.what = what;
      push(cell, mark);
    } else {
      mark.what |= what;
    }
  }
  Consumer consumer() const { return consumer_; }

  // Consumer side.
  uint64_t run_id() const { return run_id_; }
  void watch(bool on);
  // The stream's drain: hands pending changes over in order, at most max
  // (0: all), each with the next sequence number.
  int drain(var_change_fn fn, void *ctx, int max);
  // Calls visit for each pending cell, oldest first, at most max (0: all);
  // visit reads the cell's state and clears its mark (value lock).  Drain
  // lock held by the caller.  take_new: first takes what writers pushed
  // since the last take (else only the queue left by an earlier drain).
  template <typename Visit>
  int drain_cells(Visit &&visit, int max, bool take_new = true) {
    if (take_new) take_pushed();
    int handed = 0;
    while (queue_head_ != nullptr && (max <= 0 || handed < max)) {
      cpvar *cell = queue_head_;
      queue_head_ = next_of(cell);
      if (queue_head_ == nullptr) queue_tail_ = nullptr;
      visit(cell);
      ++handed;
    }
    return handed;
  }
  // True when a cell is still queued after a drain that stopped at max.
  bool has_queued() const { return queue_head_ != nullptr; }  // drain lock held
  // Records the end of every variable and forgets the pending cells, which
  // are about to be freed.  Registry lock held.
  void clear();
  // Holds the drain lock across the caller's reads (a snapshot), so that
  // nothing is drained meanwhile.
  std::mutex &drain_lock() { return drain_mutex_; }
  uint64_t last_seq() const { return seq_; }  // drain lock held
  void refresh_clock();

 private:
  void push(cpvar *cell, PendingMark &mark);
  cpvar *next_of(cpvar *cell) const;
  void set_next(cpvar *cell, cpvar *next) const;
  // Takes what writers pushed since the last take, oldest first, onto the
  // drain's own queue.  Drain lock held.
  void take_pushed();

  varstore::platform::LockHandle value_lock_;
  const Consumer consumer_;
  std::atomic<bool> watching_{false};
  std::atomic<uint8_t> *const any_;
  std::atomic<int64_t> clock_ns_{0};
  std::atomic<cpvar *> pushed_{nullptr};  // newest first
  const uint64_t run_id_;

  // Drain side, under drain_mutex_.
  std::mutex drain_mutex_;
  cpvar *queue_head_ = nullptr;  // oldest first
  cpvar *queue_tail_ = nullptr;
  bool clear_pending_ = false;
  // Records of one run of cells handed over together.
  static constexpr int kDrainChunk = 64;
  std::unique_ptr<ChangeRecord[]> chunk_;
  uint64_t seq_ = 0;
};

#endif
