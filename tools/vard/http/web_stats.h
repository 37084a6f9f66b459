// Figures that vard's own parts count for /metrics: the saves (kept by the
// daemon's saver) and the web face's event streams.
#ifndef VARSTORE_HTTP_WEB_STATS_H
#define VARSTORE_HTTP_WEB_STATS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace varstore::vard::http {

struct SaveStats {
  std::atomic<std::uint64_t> saves{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<double> seconds_sum{0};
  std::atomic<std::uint64_t> buckets[8] = {};  // see kSaveBucketBounds, last: above them
  std::atomic<double> last_success_time{0};    // seconds since the epoch; 0: none yet

  // Records one save that took `seconds`, at `now` (seconds since the epoch).
  void record(bool ok, double seconds, double now);
};

constexpr double kSaveBucketBounds[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1};

struct StreamStats {
  std::atomic<std::int64_t> open{0};
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> skipped{0};
  std::mutex peers_lock;
  std::map<std::string, int> open_by_peer;  // guarded by peers_lock
  std::condition_variable closed;           // a stream ended (with peers_lock)

  // Waits until no stream is open, at most `limit`; false when some still are.
  bool wait_until_none_open(std::chrono::milliseconds limit);
};

}  // namespace varstore::vard::http

#endif
