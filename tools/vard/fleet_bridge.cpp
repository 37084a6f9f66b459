/*
 * Holds an optional nats::Bridge between start and stop. Outside start, a set parts_ means a
 * running bridge and null means nothing to stop, so stop may be repeated, or follow a failed
 * start.
 */
#include "fleet_bridge.h"

#include "log.h"

#if VARD_WITH_NATS
#include "bridge.h"
#endif

namespace varstore::vard {

#if VARD_WITH_NATS
struct FleetBridge::Parts {
  std::unique_ptr<nats::Bridge> bridge;
};
#else
// The destructor of parts_ needs a complete type in this build too.
struct FleetBridge::Parts {};
#endif

// Keeps a reference: the options must outlive this object.
FleetBridge::FleetBridge(const Options &options) : options_(options) {}

FleetBridge::~FleetBridge() {
  stop();
}

bool FleetBridge::start() {
#if VARD_WITH_NATS
  if (!options_.nats.servers) return true;
  parts_ = std::make_unique<Parts>();
  // An in-process subscriber of the change stream: the same on every
  // endpoint and under CURVE.
  parts_->bridge =
      std::make_unique<nats::Bridge>(options_.nats.bridge, [](bool error, const std::string &line) {
        if (error)
          log_error(line);
        else
          log_info(line);
      });
  std::string error;
  if (!parts_->bridge->start(&error)) {
    log_error("nats: " + error);
    parts_.reset();
    return false;
  }
  log_info("nats: bridge started for " + *options_.nats.servers);
#endif
  return true;
}

void FleetBridge::stop() {
#if VARD_WITH_NATS
  if (!parts_) return;
  parts_->bridge->stop();
  // Read after the stop, so that the logged counts are final.
  const auto s = parts_->bridge->status();
  log_info("nats: bridge stopped (" + std::to_string(s.puts_total) + " puts, " +
           std::to_string(s.waiting) + " left unsent)");
  parts_.reset();
#endif
}

}  // namespace varstore::vard
