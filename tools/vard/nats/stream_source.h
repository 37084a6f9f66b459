// A change source that subscribes to the store's change stream (the
// events endpoint of the remote-call module, through the client library).
//
// StreamView turns the stream's events into the bridge's changes: a value
// written, a variable made, renamed (the old name goes) or gone (a clear,
// a stop, or missing from the fresh snapshot after a resync).  Its own
// counter numbers the changes in the order they arrive, so that numbers
// keep growing across restarts of the store (whose sequence starts again).
#ifndef VARSTORE_NATS_STREAM_SOURCE_H
#define VARSTORE_NATS_STREAM_SOURCE_H

#include <memory>
#include <mutex>
#include <unordered_map>

#include "change_source.h"
#include "varstore/client.h"

namespace varstore::vard::nats {

class StreamView {
 public:
  // Applies one event, handing each variable whose state changed to sink.
  void apply(const varc_event &event, const ChangeSink &sink);
  // False until the first snapshot is complete.
  bool synced() const { return synced_once_; }
  std::vector<VariableState> snapshot() const;
  uint64_t next_seq() { return ++counter_; }

 private:
  using Vars = std::unordered_map<int32_t, VariableState>;
  VariableState state_of(const varc_event &e);
  void remove_all(const ChangeSink &sink);

  Vars vars_;
  Vars rebuilt_;            // the snapshot being received
  bool rebuilding_ = true;  // the first snapshot is one too
  bool synced_once_ = false;
  uint64_t counter_ = 0;
};

class StreamSource final : public ChangeSource {
 public:
  // Subscribes to every variable on the default events endpoint; nullptr
  // with *error when the stream cannot be had (then poll instead).
  static std::unique_ptr<StreamSource> open(std::string *error);
  ~StreamSource() override;

  bool ready() override;
  std::vector<VariableState> snapshot() override;
  VariableState read_now(const std::string &name) override;
  void wait_changes(std::chrono::milliseconds wait, const ChangeSink &sink) override;
  void interrupt() override {}

 private:
  explicit StreamSource(varc_subscription *sub) : sub_(sub) {}
  varc_subscription *sub_;
  std::mutex lock_;  // guards view_
  StreamView view_;
};

}  // namespace varstore::vard::nats

#endif
