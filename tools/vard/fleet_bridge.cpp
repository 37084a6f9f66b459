#include "fleet_bridge.h"

#include "log.h"

#if VARD_WITH_NATS
#include "bridge.h"
#include "store_poller.h"
#include "stream_source.h"
#endif

namespace varstore::vard {

#if VARD_WITH_NATS
struct FleetBridge::Parts {
  std::unique_ptr<nats::ChangeSource> source;
  std::unique_ptr<nats::Bridge> bridge;
};

namespace {

// The change stream of vard's own remote-call module when it is served to
// this process (not under CURVE, whose list of clients the bridge is not
// on); else a poller of the store.
std::unique_ptr<nats::ChangeSource> change_source(bool poll, bool curve) {
  std::string why = poll ? "--nats-changes poll" : "the server uses CURVE";
  if (!poll && !curve) {
    auto stream = nats::StreamSource::open(&why);
    if (stream) {
      log_info("nats: the bridge follows the change stream");
      return stream;
    }
  }
  log_info("nats: no change stream (" + why + "): the bridge reads the store every 20 ms");
  return std::make_unique<nats::StorePoller>();
}

}  // namespace
#else
struct FleetBridge::Parts {};
#endif

FleetBridge::FleetBridge(const Options &options) : options_(options) {}

FleetBridge::~FleetBridge() {
  stop();
}

bool FleetBridge::start() {
#if VARD_WITH_NATS
  if (!options_.nats.servers) return true;
  parts_ = std::make_unique<Parts>();
  parts_->source = change_source(options_.nats.bridge.poll, options_.served.curve);
  parts_->bridge = std::make_unique<nats::Bridge>(options_.nats.bridge, *parts_->source,
                                                  [](bool error, const std::string &line) {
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
  const auto s = parts_->bridge->status();
  log_info("nats: bridge stopped (" + std::to_string(s.puts_total) + " puts, " +
           std::to_string(s.waiting) + " left unsent)");
  parts_.reset();
#endif
}

}  // namespace varstore::vard
