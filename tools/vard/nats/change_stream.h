// Where the bridge learns of the store's changes: one in-process subscriber
// of the change stream (rpc_stream_open of varstore/companion.h, bound with
// the procedures: stream_entries.h), to every variable, whatever the
// endpoint and whether CURVE guards it.
//
// The stream's snapshot is handed over once per subscription (take_snapshot)
// for the comparison of bucket and store; the changes after it wait in a
// queue in stream order, each as the variable's new state (a rename also
// queues the removal of the old name, a clear the removal of every name).
// The queue is bounded by the subscription's window: the bytes of a change
// go back to the stream when the bridge takes it, and while the window is
// full the stream holds the changes, conflated per variable, so that memory
// follows the number of variables, never the write rate.  Snapshot entries
// are handed back at once (the comparison holds them briefly, then frees
// them).  Sequence numbers come from one counter: a state read later always
// carries a larger number, whether it came from the stream or next_seq, so
// that the bridge keeps the newer of two values of one variable, also across
// subscriptions.  The alarm records (the subscription asks for them) queue
// as states of keys of their own (fleet::kAlarmKeyPrefix and the name, a
// JSON text; a removed definition deletes its key); after each "synced"
// every alarmed variable's current state comes that way.  Thread-safe; the
// stream calls in on its own thread.
#ifndef VARSTORE_NATS_CHANGE_STREAM_H
#define VARSTORE_NATS_CHANGE_STREAM_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stream_entries.h"
#include "varstore/companion.h"

namespace varstore::vard::nats {

struct VariableState {
  std::string name;
  int type = 0;         // VAR_TYPE_*
  std::string value;    // the library's own text of the value
  int64_t time_ns = 0;  // when the change was made, ns since the epoch
  uint64_t seq = 0;
  bool removed = false;  // the variable is gone
};

class ChangeStream {
 public:
  using Clock = std::chrono::steady_clock;

  // wake is called (on the stream's thread) when something arrived; the
  // window bounds the changes' records queued (0: the stream's default).
  ChangeStream(std::function<void()> wake, int64_t window_bytes);
  ~ChangeStream();  // closes
  ChangeStream(const ChangeStream &) = delete;
  ChangeStream &operator=(const ChangeStream &) = delete;

  // Subscribes afresh (a subscription held is closed first, its queued
  // changes forgotten: the new snapshot stands for them); false with *error
  // when the remote-call module has no in-process stream or refuses.
  bool open(std::string *error);
  void close();
  // True after the stream dropped the subscription (its window full too
  // long) or the store stopped: open again to go on.
  bool lost() const;

  // The snapshot, once, when it is complete.
  std::optional<std::vector<VariableState>> take_snapshot();
  // The oldest waiting change, its bytes handed back to the stream.
  std::optional<VariableState> take();
  // Ahead of the queued changes (what a comparison found, a failed put to
  // send again, a value a remote set waits for).
  void put_front(VariableState &&state);

  std::size_t size() const;
  // How long the oldest waiting change has waited (zero when none waits).
  Clock::duration oldest_age() const;
  uint64_t next_seq() { return ++counter_; }
  // Of `keys` (alarm keys the bucket holds), those the subscription has
  // given no alarm record of since it began.
  std::vector<std::string> alarm_keys_unseen(const std::vector<std::string> &keys) const;

 private:
  struct Waiting {
    VariableState state;
    int64_t bytes;  // held in the stream's window until taken
    Clock::time_point since;
    bool streamed;  // from the subscription (not put in front by the bridge)
  };
  static int deliver(void *ctx, const char *type, uint64_t run_id, const void *payload, int size);
  int on_message(const std::string &type, uint64_t run_id, const char *payload, int size);
  void on_records(const char *payload, int size);
  void on_alarms(const char *payload, int size);
  void queue_locked(VariableState &&state, int64_t bytes);

  std::function<void()> wake_;
  int64_t window_bytes_;
  StreamEntries entries_;
  std::atomic<int64_t> handle_{0};
  std::atomic<uint64_t> counter_{0};

  mutable std::mutex lock_;  // guards what follows
  uint64_t run_id_ = 0;
  bool in_snapshot_ = false;
  bool snapshot_ready_ = false;
  bool lost_ = false;
  std::vector<VariableState> snapshot_;
  // The name of each variable by id (no values: the store keeps those), for
  // the removal of a renamed variable's old key and of every key at a clear.
  std::unordered_map<int32_t, std::string> names_;
  std::unordered_set<std::string> alarm_keys_;  // with a record since "subscribed"
  std::deque<Waiting> queue_;
  int64_t held_now_ = 0;    // bytes of the message being delivered that stay queued
  int64_t unreleased_ = 0;  // bytes delivered before open knew its handle
  std::string error_;       // the stream's reason for refusing
};

}  // namespace varstore::vard::nats

#endif
