#include "store/change_log.h"

#include <algorithm>
#include <memory>

#include "platform/clock.h"
#include "store/cell.h"

ChangeLog::ChangeLog(varstore::platform::LockHandle value_lock, Consumer consumer,
                     std::atomic<uint8_t> *any)
    : value_lock_(value_lock),
      consumer_(consumer),
      any_(any),
      run_id_(varstore::platform::fresh_run_id()) {}

ChangeLog::~ChangeLog() = default;

cpvar *ChangeLog::next_of(cpvar *cell) const {
  return cell->pending_next_[consumer_];
}

void ChangeLog::set_next(cpvar *cell, cpvar *next) const {
  cell->pending_next_[consumer_] = next;
}

void ChangeLog::push(cpvar *cell) {
  // A lock-free stack: writers only ever add at the top, and the drainer
  // takes the whole stack at once, so no node is ever seen half-linked.
  cpvar *top = pushed_.load(std::memory_order_relaxed);
  do {
    set_next(cell, top);
  } while (!pushed_.compare_exchange_weak(top, cell, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  // After the push, against arm()'s store before its look: either it sees
  // this cell or this sees it armed.  A plain load on the common path.
  if (armed_.load(std::memory_order_seq_cst) && armed_.exchange(false)) bell_.ring();
}

bool ChangeLog::arm() {
  std::lock_guard<std::mutex> guard(drain_mutex_);
  armed_.store(true, std::memory_order_seq_cst);
  if (pushed_.load(std::memory_order_seq_cst) == nullptr && queue_head_ == nullptr &&
      !clear_pending_)
    return true;
  armed_.store(false, std::memory_order_relaxed);
  return false;
}

void ChangeLog::refresh_clock() {
  clock_ns_.store(varstore::platform::wall_clock_ns(), std::memory_order_relaxed);
}

void ChangeLog::watch(bool on) {
  std::lock_guard<std::mutex> guard(drain_mutex_);
  refresh_clock();
  // Writers read the flag under the value lock: once this store is visible
  // to a writer's lock, its change is recorded.
  varstore::platform::LockGuard value(value_lock_);
  watching_.store(on, std::memory_order_relaxed);
  if (any_ != nullptr) {
    if (on) {
      any_->fetch_or(bit(consumer_), std::memory_order_relaxed);
    } else {
      any_->fetch_and(static_cast<uint8_t>(~bit(consumer_)), std::memory_order_relaxed);
    }
  }
}

void ChangeLog::take_pushed() {
  cpvar *stack = pushed_.exchange(nullptr, std::memory_order_acquire);
  // The stack holds the newest first: reversed, it continues the queue.
  cpvar *oldest = nullptr;
  cpvar *last = stack;
  while (stack != nullptr) {
    cpvar *next = next_of(stack);
    set_next(stack, oldest);
    oldest = stack;
    stack = next;
  }
  if (oldest == nullptr) return;
  if (queue_tail_ != nullptr) {
    set_next(queue_tail_, oldest);
  } else {
    queue_head_ = oldest;
  }
  queue_tail_ = last;
}

int ChangeLog::next_run(cpvar **cells, int room) {
  int n = 0;
  while (queue_head_ != nullptr && n < room) {
    cpvar *cell = queue_head_;
    cell->prefetch_for_drain();
    cells[n++] = cell;
    queue_head_ = next_of(cell);
  }
  if (queue_head_ == nullptr) queue_tail_ = nullptr;
  return n;
}

int ChangeLog::drain(var_change_fn fn, void *ctx, int max) {
  std::lock_guard<std::mutex> guard(drain_mutex_);
  refresh_clock();
  int handed = 0;
  ChangeRecord record;
  if (clear_pending_) {
    clear_pending_ = false;
    var_change &c = record.change;
    c = var_change{};
    c.seq = ++seq_;
    c.time_ns = clock_ns();
    c.kind = VAR_CHANGE_CLEAR;
    c.name = c.value = c.desc = c.initval = "";
    fn(ctx, &c);
    ++handed;
  }
  // Only what was pushed before this point: writers that keep writing
  // cannot keep one drain going forever.
  if (max > 0 && handed >= max) return handed;
  if (!chunk_) chunk_ = std::make_unique<ChangeRecord[]>(kMaxRun);
  const int left = max <= 0 ? 0 : max - handed;
  return handed + drain_runs(
                      kMaxRun, left, true,
                      [&](int i, cpvar *cell) { cell->hand_over(++seq_, &chunk_[i]); },
                      [&](int n) {
                        for (int i = 0; i < n; ++i) {
                          finish_value(chunk_[i].held, chunk_[i].value);
                          fn(ctx, &chunk_[i].change);
                        }
                      });
}

void ChangeLog::clear() {
  std::lock_guard<std::mutex> guard(drain_mutex_);
  // The cells are about to be freed: a writer that pushes one of them now
  // would be writing through a handle that the clear ends anyway.
  pushed_.store(nullptr, std::memory_order_relaxed);
  queue_head_ = queue_tail_ = nullptr;
  clear_pending_ = watching() && consumer_ == kStream;
  if (clear_pending_ && armed_.exchange(false)) bell_.ring();
}
