// The fleet bridge: keeps the host's key-value bucket equal to its store.
//
// The bridge is one in-process subscriber of the change stream (ChangeStream):
// its thread publishes the changes to the bucket as asynchronous puts, at
// most `rate` a second and `in_flight` unacknowledged at a time; while it
// cannot keep up, the stream holds the changes, conflated per variable.  A put that fails or goes
// unacknowledged is put back (unless a newer value of its variable was sent since) and the bucket
// is compared with the store again once the servers answer.  On every (re)connection the store is
// the truth: the stream's snapshot is compared with the bucket, keys that differ are put, keys of
// variables that are gone are deleted.  The presence key gets a heartbeat, and "offline" at a clean
// stop.  The store's writers never wait for any of it.
#ifndef VARSTORE_NATS_BRIDGE_H
#define VARSTORE_NATS_BRIDGE_H

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bridge_options.h"
#include "bridge_status.h"
#include "change_stream.h"
#include "fleet/nats_connect.h"

namespace varstore::vard::nats {

class RpcResponder;

class Bridge {
 public:
  using Log = std::function<void(bool error, const std::string &line)>;

  Bridge(BridgeOptions options, Log log);
  ~Bridge();  // stops
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Subscribes to the change stream, connects (or keeps trying in the
  // background when retry_forever) and starts the thread; false with *error
  // when the options cannot work or the store serves no stream in process.
  bool start(std::string *error);
  // Publishes what waits (for at most `drain`), puts "offline" and closes.
  void stop(std::chrono::milliseconds drain = std::chrono::seconds(5));

  BridgeStatus status() const;

  // Reads the variable now and publishes it ahead of the others; the
  // future gets the bucket revision once a put of this or a newer value is
  // acknowledged.
  std::future<uint64_t> publish_now(const std::string &name);

  // True when nothing waits and nothing is in flight (for tests and stop).
  bool idle() const;

 private:
  struct Waiter {
    uint64_t min_seq;
    std::chrono::steady_clock::time_point until;  // forgotten after this
    std::promise<uint64_t> promise;
  };

  void bridge_loop();
  bool bind_bucket();
  natsStatus make_bucket(kvStore **kv);
  bool sync_with_store(std::vector<VariableState> &&snapshot);
  void follow_stream();
  void publish_some();
  bool superseded(const VariableState &v) const;
  bool publish(const VariableState &state);
  void put_presence(const char *state);
  void on_ack(natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae);
  static void ack_handler(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure);
  void wake();
  void note_error(const std::string &what);
  void close_connection();  // waits for the connection's last callback

  BridgeOptions options_;
  Log log_;
  std::string bucket_;

  fleet::ConnectionEvents events_;
  natsConnection *nc_ = nullptr;
  jsCtx *js_ = nullptr;
  std::unique_ptr<RpcResponder> rpc_;

  ChangeStream stream_{[this] { wake(); }, options_.window_bytes};
  // Only the bridge thread uses these two.
  bool awaiting_snapshot_ = true;      // the stream's snapshot is not compared yet
  bool snapshot_fresh_ = true;         // the subscription's snapshot is not taken yet
  std::atomic<bool> compared_{false};  // publishing: bucket and store were compared
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> bound_{false};
  std::atomic<bool> resync_{true};
  std::atomic<int64_t> in_flight_{0};
  std::atomic<uint64_t> puts_total_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> syncs_{0};

  mutable std::mutex lock_;  // guards what follows
  std::condition_variable wake_;
  std::unordered_map<std::string, uint64_t> sent_seq_;  // newest sequence put per key
  std::unordered_map<std::string, std::vector<Waiter>> waiters_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> rate_samples_;
  bool woken_ = false;
  bool no_revisions_ = false;  // stopping without a bucket: publish_now promises none
  bool closed_ = false;        // the connection's last callback ran
  // Only the bridge thread uses these two.
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_refill_{};
  // Set by stop before draining_.
  std::chrono::steady_clock::time_point drain_deadline_{};
  std::atomic<bool> draining_{false};
  std::chrono::steady_clock::time_point last_error_log_{};
  std::string last_refusal_;  // the bridge thread's last refusal to make the bucket
  // The alarm keys the last comparison found in the bucket, and when those
  // that no alarm record confirmed since are deleted (bridge thread only).
  std::vector<std::string> alarm_keys_found_;
  std::chrono::steady_clock::time_point alarm_sweep_at_{};
  void sweep_alarm_keys();

  std::thread bridge_thread_;
};

}  // namespace varstore::vard::nats

#endif
