/*
 * Records saves with relaxed atomics and no lock, so a reader may see some figures of a save
 * before the others; the wait for streams to end sleeps on a condition variable.
 */
#include "web_stats.h"

#include <algorithm>
#include <iterator>

namespace varstore::vard::http {

namespace {

void add(std::atomic<double> &sum, double value) {
  double old = sum.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so an addition made by another thread in between is not lost.
  while (!sum.compare_exchange_weak(old, old + value, std::memory_order_relaxed)) {
  }
}

}  // namespace

void SaveStats::record(bool ok, double seconds, double now) {
  if (!ok) {
    failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The first bound above the time gives the index: 0.02 s lands in bucket 3, 2 s in bucket 7.
  const auto bucket =
      std::upper_bound(std::begin(kSaveBucketBounds), std::end(kSaveBucketBounds), seconds) -
      std::begin(kSaveBucketBounds);
  buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  add(seconds_sum, seconds);
  saves.fetch_add(1, std::memory_order_relaxed);
  last_success_time.store(now, std::memory_order_relaxed);
}

bool StreamStats::wait_until_none_open(std::chrono::milliseconds limit) {
  std::unique_lock lock(peers_lock);
  return closed.wait_for(lock, limit, [this] { return open.load() <= 0; });
}

}  // namespace varstore::vard::http
