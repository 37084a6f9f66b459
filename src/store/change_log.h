// The recording of changes: one hand-off shared by every consumer of them.
//
// A registry keeps one log per consumer: the change stream (drained by the
// remote-call module's publisher through the change feed) and the journal
// (drained by the library's journal thread).  While a log is on, each value
// cell that changes puts itself on the log's list of pending cells (once: a
// cell already pending only counts the write), and the one draining thread
// takes the list and reads each cell's latest state.  The writer's share,
// done under the value lock it holds anyway, is a few plain stores and at
// most one compare-and-swap per log: no allocation, no wait for the drainer,
// and no system call but one write to wake a drainer that sleeps armed.  Each cell keeps, per log,
// the kinds of change pending (0: not pending) and its link on the log's list.
//
// Lock order: registry lock, then the drain lock, then the value lock.
// Writers take only the value lock; a drain takes the drain lock and, per
// run of cells, the value lock; a clear (registry lock held) takes the drain lock to
// forget the cells it frees.
#ifndef VARSTORE_STORE_CHANGE_LOG_H
#define VARSTORE_STORE_CHANGE_LOG_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/doorbell.h"
#include "platform/lock.h"
#include "varstore/companion.h"

class cpvar;
struct ChangeRecord;

class ChangeLog {
 public:
  // The consumers, each the index of its mark in a cell.
  enum Consumer : uint8_t { kStream = 0, kJournal = 1, kConsumers = 2 };

  // any is a byte that the logs of one store share: this log's bit is set
  // there while it watches, so that a writer tests one byte for all of them.
  static constexpr uint8_t bit(Consumer consumer) { return static_cast<uint8_t>(1u << consumer); }
  ChangeLog(varstore::platform::LockHandle value_lock, Consumer consumer,
            std::atomic<uint8_t> *any = nullptr);
  ~ChangeLog();
  ChangeLog(const ChangeLog &) = delete;
  ChangeLog &operator=(const ChangeLog &) = delete;

  // Writer side, value lock held.
  bool watching() const { return watching_.load(std::memory_order_relaxed); }
  // The time of a change: the clock as the drainer last read it, so that a
  // writer never asks the system.  It lags by at most one drain interval.
  int64_t clock_ns() const { return clock_ns_.load(std::memory_order_relaxed); }
  // Marks a cell pending with what (pending: the cell's kinds of change
  // pending for this log); puts it on the list when it was not pending yet.
  void mark(cpvar *cell, uint8_t &pending, uint8_t what) {
    if (pending == 0) {
      pending = what;
      push(cell);
    } else {
      pending |= what;
    }
  }
  Consumer consumer() const { return consumer_; }

  // Consumer side.
  uint64_t run_id() const { return run_id_; }
  void watch(bool on);
  // The stream's drain: hands pending changes over in order, at most max
  // (0: all), each with the next sequence number.
  int drain(var_change_fn fn, void *ctx, int max);
  // Hands the pending cells over, oldest first, at most max (0: all), in
  // runs of at most run (<= kMaxRun) cells: visit(i, cell) reads the i-th
  // cell of a run and clears its mark, under one hold of the value lock for
  // the whole run; done(n) then works on the run's n copies with the lock
  // left.  The cells' lines are loaded before the lock is taken, so that it
  // is held for copies, not for cache misses, and writers seldom wait.
  // Drain lock held by the caller.  take_new: first takes what writers
  // pushed since the last take (else only the queue left by an earlier
  // drain).
  static constexpr int kMaxRun = 64;
  template <typename Visit, typename Done>
  int drain_runs(int run, int max, bool take_new, Visit &&visit, Done &&done) {
    if (take_new) take_pushed();
    int handed = 0;
    cpvar *runs[2][kMaxRun];
    auto room = [&] { return std::min(run, max <= 0 ? kMaxRun : max - handed); };
    int n = next_run(runs[0], room());
    for (int k = 0; n > 0; k ^= 1) {
      {
        varstore::platform::LockGuard value(value_lock_);
        for (int i = 0; i < n; ++i) visit(i, runs[k][i]);
      }
      const bool full = n == room();
      handed += n;
      // The next run's lines load while this one is worked on.
      const int next = full && (max <= 0 || handed < max) ? next_run(runs[k ^ 1], room()) : 0;
      done(n);
      n = next;
    }
    return handed;
  }

  // True when a cell is still queued after a drain that stopped at max.
  bool has_queued() const { return queue_head_ != nullptr; }  // drain lock held
  // Before the consumer sleeps: false when changes are pending (drain them
  // instead); true when none is, and then the writer that puts the next
  // cell on the list rings bell_fd().  A ring may come without a change (a
  // race lost harmlessly): clear the descriptor and look again.
  bool arm();
  int bell_fd() const { return bell_.fd(); }
  // Records the end of every variable and forgets the pending cells, which
  // are about to be freed.  Registry lock held.
  void clear();
  // Holds the drain lock across the caller's reads (a snapshot), so that
  // nothing is drained meanwhile.
  std::mutex &drain_lock() { return drain_mutex_; }
  uint64_t last_seq() const { return seq_; }  // drain lock held
  void refresh_clock();

 private:
  void push(cpvar *cell);
  cpvar *next_of(cpvar *cell) const;
  void set_next(cpvar *cell, cpvar *next) const;
  // Takes what writers pushed since the last take, oldest first, onto the
  // drain's own queue.  Drain lock held; not the value lock: a writer wrote
  // each pushed cell's link before its push, and leaves it alone while the
  // cell is pending.
  void take_pushed();
  // Moves up to room cells from the head of the queue into cells, loading
  // their lines on the way.  Drain lock held.
  int next_run(cpvar **cells, int room);

  varstore::platform::LockHandle value_lock_;
  const Consumer consumer_;
  std::atomic<bool> watching_{false};
  std::atomic<uint8_t> *const any_;
  std::atomic<int64_t> clock_ns_{0};
  std::atomic<cpvar *> pushed_{nullptr};  // newest first
  // Set by a consumer about to sleep, taken by the first writer to push.
  std::atomic<bool> armed_{false};
  varstore::platform::Doorbell bell_;
  const uint64_t run_id_;

  // Drain side, under drain_mutex_.
  std::mutex drain_mutex_;
  cpvar *queue_head_ = nullptr;  // oldest first
  cpvar *queue_tail_ = nullptr;
  bool clear_pending_ = false;
  // Records of one run of cells handed over together.
  std::unique_ptr<ChangeRecord[]> chunk_;
  uint64_t seq_ = 0;
};

#endif
