// The change stream's server: one thread that owns the events socket (a
// ROUTER), drains the library's change feed, keeps each subscriber's state
// and sends to every subscriber what it is owed, without ever letting a
// queue grow with the write rate.
//
// After activity it spins for `spin_us` (none by default: under a steady
// stream of writes a spin after each one kept a core busy, for a few
// microseconds of latency).  Then, when nothing is pending, it arms the
// feed and sleeps in poll() on the events socket, the feed's descriptor
// (readable at the next change: the writer that makes it rings once) and
// its own (a new feed, a stop), waking at least for its housekeeping.
// Only when it cannot take changes (every subscriber's queue full) or the
// feed has no descriptor does it sleep in short steps (timer slack 1 µs).
// A subscriber whose ZeroMQ
// queue stays full for `drop_after_ms` is dropped and its state freed; it is
// told "dropped" once it reads again.  What the stream holds for all its
// subscribers together (their state, the snapshots they send, their
// messages in ZeroMQ's hands) is bounded by `budget_bytes`: over it, first
// the connections of dropped subscribers whose messages ZeroMQ still holds
// are shut, then the subscriber holding the most is dropped the same way (one
// whose queue is full before one that reads), and the log says so.
#ifndef VARSTORE_RPC_PUBLISHER_H
#define VARSTORE_RPC_PUBLISHER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "platform/doorbell.h"
#include "stream/subscriber.h"
#include "varstore/companion.h"

namespace varstore::rpc {

struct PublisherSettings {
  int drop_after_ms = 10'000;
  int max_subscribers = 256;
  int spin_us = 0;
  int heartbeat_ms = 2'000;
  std::size_t budget_bytes = std::size_t{64} << 20;
};

class Publisher {
 public:
  // Sets the options that the events socket (a ROUTER) needs: bounded
  // queues, sends that fail rather than drop, small request frames.
  static void prepare(zmq::socket_t &socket);

  // Takes the bound events socket; the thread starts at once.
  Publisher(zmq::socket_t socket, PublisherSettings settings);
  ~Publisher();  // stops the thread
  Publisher(const Publisher &) = delete;
  Publisher &operator=(const Publisher &) = delete;

  // Hands over the library's feed (nullptr: the store stops) and returns
  // once the thread has taken it; with nullptr the thread has drained the
  // feed a last time and will not call it again.
  void set_feed(const var_change_feed *feed);

  // Stops the thread; the socket closes with it.
  void stop();

  // For tests: how many subscribers are kept, and the variables with a
  // change waiting over all of them.
  std::size_t subscribers() const { return subscriber_count_.load(); }
  std::size_t pending() const { return pending_total_.load(); }
  // The bytes held for all subscribers, as the budget last counted them.
  std::size_t held() const { return held_total_.load(); }

 private:
  using RoutingId = std::string;
  // A subscriber dropped, until it is told so: the messages ZeroMQ still
  // holds for it count against the budget, and its connection (fd) is shut
  // when they are the most held.
  struct Tombstone {
    RoutingId id;
    std::int64_t since_ns;
    std::shared_ptr<std::atomic<std::int64_t>> in_zmq;
    int fd;
  };

  void run();
  void apply_feed_request();
  void switch_feed(const var_change_feed *feed);
  bool read_requests(std::int64_t now_ns);
  void handle_request(const std::vector<zmq::message_t> &frames, std::int64_t now_ns);
  void subscribe(const RoutingId &id, int fd, std::uint32_t token, SubscriptionFilter filter,
                 std::int64_t now_ns);
  void remove(const RoutingId &id, bool dropped, std::int64_t now_ns);
  void take_snapshots(std::int64_t now_ns);
  // Drops the subscribers holding the most until all hold no more than the
  // budget.
  void enforce_budget(std::int64_t now_ns);
  void report_budget(std::size_t total, std::size_t most, std::int64_t now_ns);
  std::size_t drain(std::int64_t now_ns);
  // False while every subscriber's queue in ZeroMQ is full: the changes
  // then stay pending in the store, which keeps one per variable at no cost
  // to its writers, instead of being drained at the writers' expense only
  // to be merged here.
  bool any_subscriber_has_room() const;
  // The feed can wake this thread from poll() (an arm entry and a descriptor).
  bool feed_can_wake() const;
  bool flush(std::int64_t now_ns);
  void housekeeping(std::int64_t now_ns);
  void idle(bool active, std::size_t drained, std::int64_t now_ns);
  // True while sends are held back to be batched.
  bool coalescing(std::size_t drained, std::int64_t now_ns);
  // 0, EAGAIN (the subscriber's queue is full) or EHOSTUNREACH (gone).
  // With `counter`, the payload is counted there while ZeroMQ holds it.
  int send(const RoutingId &id, std::string_view type, const std::string *payload,
           const std::shared_ptr<std::atomic<std::int64_t>> *counter = nullptr);
  void send_error(const RoutingId &id, int code, const std::string &reason);

  static void collect(void *ctx, const var_change *change);
  static void collect_current(void *ctx, const var_change *change);
  static void release_sent(void *data, void *hint);

  zmq::socket_t socket_;
  PublisherSettings settings_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // Feed hand-over between set_feed and the thread.
  std::mutex feed_mutex_;
  std::condition_variable feed_cv_;
  std::atomic<bool> feed_requested_{false};
  const var_change_feed *requested_feed_ = nullptr;
  std::uint64_t requests_ = 0;
  std::uint64_t applied_ = 0;
  bool running_ = true;

  // The thread's own state.
  const var_change_feed *feed_ = nullptr;
  std::uint64_t run_id_ = 0;
  bool watching_ = false;
  std::map<RoutingId, std::unique_ptr<Subscriber>> subscribers_;
  std::deque<Tombstone> dropped_;
  std::vector<Change> batch_;
  std::size_t batch_size_ = 0;
  std::vector<Subscriber *> joining_;
  std::int64_t last_budget_report_ns_ = 0;
  std::uint64_t budget_drops_ = 0;
  bool freed_ = false;  // a subscriber left since the last trim
  std::int64_t last_trim_ns_ = 0;
  std::int64_t idle_since_ns_ = 0;
  // Rung by other threads (a new feed, a stop) to end a sleep at once.
  varstore::platform::Doorbell wake_;
  std::int64_t next_housekeeping_ns_ = 0;
  std::int64_t window_start_ns_ = 0;
  std::size_t window_changes_ = 0;
  bool busy_ = false;
  std::int64_t last_flush_ns_ = 0;
  std::atomic<std::size_t> subscriber_count_{0};
  std::atomic<std::size_t> pending_total_{0};
  std::atomic<std::size_t> held_total_{0};
};

}  // namespace varstore::rpc

#endif
