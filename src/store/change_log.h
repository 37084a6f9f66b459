// The recording side of the change stream.
//
// While someone watches, each value cell that changes puts itself on a list
// of pending cells (once: a cell already pending only counts the write), and
// the one draining thread takes the list, reads each cell's latest state and
// hands it on with the next sequence number.  The writer's share, done under
// the value lock it holds anyway, is a few plain stores and at most one
// compare-and-swap: no system call, no allocation, no wait for the drainer.
//
// Lock order: registry lock, then the drain lock, then the value lock.
// Writers take only the value lock; a drain takes the drain lock and, per
// cell, the value lock; a clear (registry lock held) takes the drain lock to
// forget the cells it frees.
#ifndef VARSTORE_STORE_CHANGE_LOG_H
#define VARSTORE_STORE_CHANGE_LOG_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/lock.h"
#include "varstore/companion.h"

class cpvar;

class ChangeLog {
 public:
  explicit ChangeLog(platform::LockHandle value_lock);
  ChangeLog(const ChangeLog &) = delete;
  ChangeLog &operator=(const ChangeLog &) = delete;

  // Writer side, value lock held.
  bool watching() const { return watching_.load(std::memory_order_relaxed); }
  const std::atomic<bool> *watching_flag() const { return &watching_; }
  // The time of a change: the clock as the drainer last read it, so that a
  // writer never asks the system.  It lags by at most one drain interval.
  int64_t clock_ns() const { return clock_ns_.load(std::memory_order_relaxed); }
  // Puts a cell that is not pending on the list.
  void push(cpvar *cell);

  // Consumer side.
  uint64_t run_id() const { return run_id_; }
  void watch(bool on);
  // Hands pending changes over in order, at most max (0: all).
  int drain(var_change_fn fn, void *ctx, int max);
  // Records the end of every variable and forgets the pending cells, which
  // are about to be freed.  Registry lock held.
  void clear();
  // For a snapshot: holds the drain lock across the caller's reads, so that
  // the seq it reports is the one its entries stand at.
  std::mutex &drain_lock() { return drain_mutex_; }
  uint64_t last_seq() const { return seq_; }  // drain lock held
  void refresh_clock();

 private:
  // Takes what writers pushed since the last take, oldest first, onto the
  // drain's own queue.  Drain lock held.
  void take_pushed();

  platform::LockHandle value_lock_;
  std::atomic<bool> watching_{false};
  std::atomic<int64_t> clock_ns_{0};
  std::atomic<cpvar *> pushed_{nullptr};  // newest first
  const uint64_t run_id_;

  // Drain side, under drain_mutex_.
  std::mutex drain_mutex_;
  cpvar *queue_head_ = nullptr;  // oldest first
  cpvar *queue_tail_ = nullptr;
  bool clear_pending_ = false;
  uint64_t seq_ = 0;
};

#endif
