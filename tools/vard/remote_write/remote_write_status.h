// The remote-write sink's health, as /metrics shows it.
#ifndef VARSTORE_REMOTE_WRITE_STATUS_H
#define VARSTORE_REMOTE_WRITE_STATUS_H

#include <cstdint>
#include <optional>
#include <string>

namespace varstore::vard::remote_write {

struct RemoteWriteStatus {
  bool receiver_up = false;      // the last answer was 2xx or a refusal as bad
  uint64_t samples_sent = 0;     // taken by the receiver
  uint64_t samples_refused = 0;  // in requests the receiver refused as bad (4xx)
  uint64_t samples_dropped = 0;  // the spool (or memory) was full, or a record unreadable
  uint64_t values_skipped = 0;   // conflated by the change stream before the sink got them
  uint64_t values_merged = 0;    // folded into the sample of their millisecond
  uint64_t requests = 0;         // requests sent, retries included
  uint64_t retries = 0;          // requests to send again (5xx, 429, no answer)
  uint64_t waiting_samples = 0;  // sealed, not yet taken
  uint64_t waiting_requests = 0;
  int64_t spool_bytes = 0;
  int64_t memory_bytes = 0;
  double lag_seconds = 0;      // age of the oldest waiting sample (0: none waits)
  bool spool_failing = false;  // the disk takes no write: requests wait in memory
};

// The status of the sink running in this process, nullopt when none runs.
std::optional<RemoteWriteStatus> current_remote_write_status();

}  // namespace varstore::vard::remote_write

#endif
