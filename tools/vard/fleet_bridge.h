// vard's fleet bridge, when --nats is given: its variables in a NATS
// key-value bucket and its procedures on NATS subjects (docs/fleet.md).
// Without --nats (or in a build without libnats) start and stop do nothing.
#ifndef VARSTORE_VARD_FLEET_BRIDGE_H
#define VARSTORE_VARD_FLEET_BRIDGE_H

#include <memory>

#include "options.h"

namespace varstore::vard {

class FleetBridge {
 public:
  explicit FleetBridge(const Options &options);
  ~FleetBridge();
  // After the variable file is loaded; false (logged) when the bridge's
  // options cannot work.  A server that does not answer yet is no failure:
  // the bridge keeps trying.
  bool start();
  // Before var_deinit: publishes what waits, puts "offline", disconnects.
  void stop();

 private:
  struct Parts;
  const Options &options_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace varstore::vard

#endif
