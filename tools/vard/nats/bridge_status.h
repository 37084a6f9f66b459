// The fleet bridge's health, as /metrics and varctl show it.
#ifndef VARSTORE_NATS_BRIDGE_STATUS_H
#define VARSTORE_NATS_BRIDGE_STATUS_H

#include <cstdint>
#include <optional>
#include <string>

namespace varstore::vard::nats {

struct BridgeStatus {
  bool connected = false;         // connected to a server and the bucket is bound
  uint64_t waiting = 0;           // changed variables not yet published
  double oldest_age_seconds = 0;  // how long the oldest of them has waited
  uint64_t in_flight = 0;         // puts sent, acknowledgement pending
  double puts_per_second = 0;     // acknowledged puts a second, over the last seconds
  uint64_t puts_total = 0;        // acknowledged puts since start
  uint64_t errors = 0;            // failed puts, syncs and connection errors since start
  uint64_t syncs = 0;             // completed comparisons of bucket and store
  std::string bucket;
  std::string host;
};

// The status of the bridge running in this process, nullopt when none runs.
// Any thread may call it at any time.
std::optional<BridgeStatus> current_bridge_status();

// The status as one JSON object (the keys of the fields above).
std::string status_json(const BridgeStatus &status);

}  // namespace varstore::vard::nats

#endif
