/*
 * Lets writers sleep until the journal has synced a group holding their changes. Three counters
 * under one mutex carry the state: wanted_ asks for a group, begun_ numbers the latest one started
 * and synced_ the latest on disk.
 */
#include "store/durability.h"

#include <chrono>

bool Durability::wait_for_changes_so_far() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_ || !replies_wait_ || failing_) return false;
  // The group under way may have drained before this change was recorded, so only the next one
  // counts: with begun_ at 4, the target is 5, and finishing group 4 does not release the waiter.
  const uint64_t target = begun_ + 1;
  if (target > wanted_) wanted_ = target;
  group_wanted_.notify_one();
  done_.wait(lock, [&] { return synced_ >= target || failing_ || !running_; });
  return synced_ >= target;
}

bool Durability::replies_wait() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && replies_wait_;
}

void Durability::start(bool replies_wait) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  replies_wait_ = replies_wait;
  failing_ = false;
}

void Durability::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  done_.notify_all();
  group_wanted_.notify_all();
}

void Durability::wait_for_group(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  group_wanted_.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return wanted_ > begun_ || !running_; });
}

void Durability::poke() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (begun_ + 1 > wanted_) wanted_ = begun_ + 1;
  group_wanted_.notify_one();
}

uint64_t Durability::begin_group() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++begun_;
}

void Durability::group_done(uint64_t group, bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = !ok;
  // A failed group leaves synced_ alone, but the notify still wakes its waiters, who then return
  // false.
  if (ok && group > synced_) synced_ = group;
  done_.notify_all();
}
