// The change stream's one engine, free of any transport: one thread drains
// the library's change feed, keeps every subscription's state and hands each
// sink what its subscriber is owed, without ever letting a queue grow with
// the write rate.  Every consumer of the stream is a sink on it: a peer of
// the events socket (through the StreamPort that serves it on this thread),
// a front end in the host's own process (through the rpc_stream_* entries).
//
// Its limits hold over every sink alike: the most subscriptions, the most per
// peer (a key given at open; none for the host itself), the drop of a
// subscriber whose sink stays full for `drop_after_ms` (told "dropped" as its
// sink can), and one budget over all that the stream holds for its
// subscribers (their state, their share of a snapshot, what their sinks still
// hold): over it, first what is still held for subscribers dropped already is
// shed, then the subscriber holding the most is dropped (one whose sink is
// full before one that reads), and the log says so.
//
// After activity the thread spins for `spin_us` (none by default).  Then,
// when nothing is pending, it arms the feed and sleeps in poll() on the
// feed's descriptor, the port's and its own doorbell (an open, a close, a new
// feed, a stop), waking at least for its housekeeping.  Only when it cannot
// take changes (every sink full) or the feed has no descriptor does it sleep
// in short steps.
//
// An evaluator (rpc_stream_evaluate) sees every drained change before the
// subscribers do, and its records go to those that asked for them in the
// same pass; while one is set the feed is watched without subscribers too.
//
// Locking: the thread works under mutex_ and sleeps outside it; open and
// close from other threads take it, so a close returns with no delivery in
// progress and none to come.  A port's requests run on the thread with the
// lock held, and use the *_on_thread forms.
#ifndef VARSTORE_RPC_STREAM_ENGINE_H
#define VARSTORE_RPC_STREAM_ENGINE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/doorbell.h"
#include "stream/sink.h"
#include "stream/subscriber.h"
#include "varstore/companion.h"

namespace varstore::rpc {

struct StreamSettings {
  int drop_after_ms = 10'000;
  int max_subscribers = 256;
  int max_per_peer = 16;
  int spin_us = 0;
  int heartbeat_ms = 2'000;
  std::size_t budget_bytes = std::size_t{64} << 20;
};

struct StreamFigures {
  std::uint64_t subscribers = 0;
  std::uint64_t held_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t drops = 0;
  std::uint64_t events_sent = 0;
};

class StreamEngine {
 public:
  // The thread starts at once; it serves no store until set_feed.
  explicit StreamEngine(StreamSettings settings);
  ~StreamEngine();  // stops the thread
  StreamEngine(const StreamEngine &) = delete;
  StreamEngine &operator=(const StreamEngine &) = delete;

  // Hands over the library's feed (nullptr: the store stops) and returns
  // once the thread has taken it; with nullptr the thread has drained the
  // feed a last time, told every sink "stopped" and will not call it again.
  void set_feed(const var_change_feed *feed);

  // Stops the thread; no sink is called after it returns.
  void stop();

  // Opens a subscription: `request` holds the frames of a subscribe request
  // after its type frame.  peer: who holds it, for the cap per peer (""
  // with `capped` false: under no cap).  Returns its handle (> 0), or a
  // negative result code after the sink was sent "error" with the reason.
  // `handle` comes from new_handle().  Any thread but the engine's.
  std::int64_t open(const std::vector<std::string_view> &request, std::unique_ptr<Sink> sink,
                    const std::string &peer, bool capped, std::int64_t handle);
  // Forgets a subscription: its slot is free and its sink destroyed when this
  // returns.  Any thread but the engine's.
  void close(std::int64_t handle);

  // The same from the engine's thread (a port's requests).
  std::int64_t open_on_thread(const std::vector<std::string_view> &request,
                              std::unique_ptr<Sink> sink, const std::string &peer, bool capped,
                              std::int64_t handle, std::int64_t now_ns);
  // A handle for the next open, unique over the engine's life.
  std::int64_t new_handle() { return next_handle_.fetch_add(1, std::memory_order_relaxed); }
  void close_on_thread(std::int64_t handle, std::int64_t now_ns);
  // Whether a handle is a subscription the engine keeps (from its thread).
  bool keeps(std::int64_t handle) const { return subs_.count(handle) != 0; }

  // Serves the port's socket from the engine's thread until detached; at
  // most one.  Detach closes the port's subscriptions and returns once the
  // thread no longer uses the port or its sinks.
  void attach(StreamPort *port);
  void detach(StreamPort *port);

  // Rings the engine's doorbell: work waits (for a sink that found room).
  void wake() { wake_.ring(); }

  // Sets the host's evaluator (nullptr: none); any thread but the engine's.
  void set_evaluator(const rpc_stream_evaluator *evaluator);

  // From a host's thread right after it wrote to the store: the changes
  // the feed holds go to the in-process sinks that have taken all they were
  // given, on this thread, instead of after the engine's thread wakes (a
  // sleeping thread's wake-up costs more than the change's whole way).
  // Nothing when the engine's thread is at work (it takes the changes
  // itself), nobody subscribes, or a snapshot is due; the other sinks are
  // left to the engine's thread, which is rung for them.
  void pump();

  StreamFigures figures() const;
  // For tests: the variables with a change waiting over all subscribers.
  std::size_t pending() const { return pending_total_.load(); }

 private:
  struct Subscription {
    std::unique_ptr<Subscriber> state;
    std::unique_ptr<Sink> sink;
    std::string peer;
    bool capped = false;
    // When the sink was first found full (0: not full), and when a message
    // last went out to it.
    std::int64_t blocked_since_ns = 0;
    std::int64_t last_sent_ns = 0;
  };

  void run();
  void apply_feed_request();
  void switch_feed(const var_change_feed *feed);
  // Removes a subscription; with `word`, its sink gets it first.
  void remove(std::int64_t handle, std::string_view word, std::int64_t now_ns);
  void take_snapshots(std::int64_t now_ns);
  void enforce_budget(std::int64_t now_ns);
  void report_budget(std::size_t total, std::size_t most, std::int64_t now_ns);
  // Hands the drained changes to every subscriber, and folds them into
  // `folding` when a snapshot is being taken.
  std::size_t drain(std::int64_t now_ns, Snapshot *folding = nullptr);
  // False while every sink is full: the changes then stay pending in the
  // store, which keeps one per variable at no cost to its writers, instead
  // of being drained at the writers' expense only to be merged here.
  bool any_subscriber_has_room() const;
  bool feed_can_wake() const;
  // Sends what waits; `pumped`: on a host's thread (see pump()), to the
  // sinks that may be called there and hold nothing.
  bool flush(std::int64_t now_ns, bool pumped = false);
  void housekeeping(std::int64_t now_ns);
  // Sleeps (outside the lock) as the last pass calls for.
  void idle(std::unique_lock<std::mutex> &lock, bool active, std::size_t drained,
            std::int64_t now_ns);
  bool coalescing(std::size_t drained, std::int64_t now_ns);
  void count_subscribers();

  static void collect(void *ctx, const var_change *change);
  // The evaluator's share of a pass: the drained batch, the ticks, the
  // records of those joining; its records go to subscribers by emit.
  void evaluate_batch(std::int64_t now_ns);
  void evaluator_tick(std::int64_t now_ns);
  void evaluator_snapshot();
  bool wants_changes() const { return !subs_.empty() || evaluator_.changes != nullptr; }
  static void emit_alarm(void *ctx, std::int32_t id, const char *name, const void *record,
                         int size);
  static void collect_evaluated(void *ctx, const var_change *change);
  static void collect_current(void *ctx, const var_change *change);

  StreamSettings settings_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};

  // Feed hand-over between set_feed and the thread.
  std::mutex feed_mutex_;
  std::condition_variable feed_cv_;
  std::atomic<bool> feed_requested_{false};
  const var_change_feed *requested_feed_ = nullptr;
  std::uint64_t requests_ = 0;
  std::uint64_t applied_ = 0;
  bool running_ = true;

  // Held by the thread while it works; see the header's opening.
  mutable std::mutex mutex_;
  // Other threads waiting for mutex_ (an open, a close): the thread lets
  // go of it between two passes while there are any, so that a busy stream
  // never keeps a close waiting (a mutex hands itself to no one in turn).
  std::atomic<int> waiting_{0};
  std::unique_lock<std::mutex> lock_from_outside();
  StreamPort *port_ = nullptr;
  const var_change_feed *feed_ = nullptr;
  std::uint64_t run_id_ = 0;
  bool watching_ = false;
  std::atomic<std::int64_t> next_handle_{1};
  std::map<std::int64_t, Subscription> subs_;
  std::unordered_map<std::string, int> per_peer_;
  std::vector<Change> batch_;
  std::size_t batch_size_ = 0;
  std::vector<std::int64_t> joining_;
  std::int64_t last_budget_report_ns_ = 0;
  bool freed_ = false;  // a subscriber left since the last trim
  std::int64_t last_trim_ns_ = 0;
  std::int64_t idle_since_ns_ = 0;
  varstore::platform::Doorbell wake_;
  std::int64_t next_housekeeping_ns_ = 0;
  std::int64_t window_start_ns_ = 0;
  std::size_t window_changes_ = 0;
  bool busy_ = false;
  bool pumping_ = false;  // a host's thread drains (the port is not its to use)
  std::int64_t last_flush_ns_ = 0;
  rpc_stream_evaluator evaluator_{};
  bool evaluator_fresh_ = false;  // its next call hands the current state
  bool evaluator_rang_ = false;
  std::int64_t next_tick_ns_ = 0;
  std::vector<var_change> views_;
  std::vector<Change> current_;  // the evaluator's snapshot
  std::int64_t emit_to_ = 0;     // 0: every subscriber; else only that handle

  std::atomic<std::size_t> subscriber_count_{0};
  std::atomic<std::size_t> pending_total_{0};
  std::atomic<std::size_t> held_total_{0};
  std::atomic<std::uint64_t> drops_{0};
  std::atomic<std::uint64_t> events_sent_{0};
};

}  // namespace varstore::rpc

#endif
