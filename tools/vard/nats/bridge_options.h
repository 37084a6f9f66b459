// What vard's fleet bridge is told on its command line.
#ifndef VARSTORE_NATS_BRIDGE_OPTIONS_H
#define VARSTORE_NATS_BRIDGE_OPTIONS_H

#include <cstdint>
#include <string>

#include "fleet/nats_connect.h"

namespace varstore::vard::nats {

struct BridgeOptions {
  fleet::ConnectOptions connect;
  std::string host;              // subject token and default bucket suffix
  std::string bucket;            // VS_<host> when empty
  double rate = 10000;           // values a second at most
  int in_flight = 256;           // puts awaiting acknowledgement at most
  int replicas = 0;              // of a bucket the bridge makes; 0: fitted to the servers
  double heartbeat_seconds = 5;  // presence heartbeat period
  int ack_timeout_ms = 5000;     // a put unacknowledged this long counts as failed
  int64_t window_bytes = 0;      // of the change stream's records held at most; 0: 1 MiB
};

}  // namespace varstore::vard::nats

#endif
