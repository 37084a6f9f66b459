#include "stream/publisher.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/event_format.h"
#include "varstore/varstore.h"

namespace varstore::rpc {

namespace {

// Messages queued in ZeroMQ per subscriber (each at most one batch of about
// 16 KiB); beyond, the publisher keeps the changes itself, one per variable.
constexpr int kMessagesQueuedPerSubscriber = 32;
// No subscriber request has a frame larger than about 40 bytes; the limit
// leaves room for the CURVE handshake, whose commands count against it.
constexpr std::int64_t kMaxRequestFrame = 4096;
constexpr int kDrainMax = 4096;
constexpr int kRequestsPerPass = 256;
constexpr int kMessagesPerSubscriberPass = 8;
constexpr std::size_t kMaxRequestFrames = 2 + events::kMaxPatterns;
constexpr std::size_t kMaxTombstones = 1024;
constexpr std::int64_t kTombstoneLifeNs = 600'000'000'000;
constexpr std::int64_t kHousekeepingNs = 10'000'000;
constexpr std::int64_t kShortSleepNs = 20'000;
constexpr std::int64_t kLongSleepNs = 1'000'000;
constexpr std::int64_t kDeepIdleNs = 100'000'000;
// Batching of sends under a steady stream of changes (see coalescing()).
constexpr std::int64_t kRateWindowNs = 10'000'000;
constexpr std::size_t kBusyChangesPerWindow = 20;
constexpr std::int64_t kCoalesceNs = 500'000;
// A drain of fewer changes than this is a trickle (see idle()).
constexpr std::size_t kTrickle = 8;
// What a message in ZeroMQ's hands costs beyond its payload.
constexpr std::int64_t kMessageOverhead = 256;
// Drops for the budget are said at most this often.
constexpr std::int64_t kBudgetReportNs = 1'000'000'000;
// How often memory freed by subscribers that left is handed back at most.
constexpr std::int64_t kTrimNs = 1'000'000'000;

std::size_t queued_bytes(const std::atomic<std::int64_t> &in_zmq) {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(in_zmq.load(std::memory_order_acquire), 0));
}

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string_view view(const zmq::message_t &m) {
  return {static_cast<const char *>(m.data()), m.size()};
}

}  // namespace

void Publisher::prepare(zmq::socket_t &socket) {
  socket.set(zmq::sockopt::maxmsgsize, kMaxRequestFrame);
  socket.set(zmq::sockopt::sndhwm, kMessagesQueuedPerSubscriber);
  socket.set(zmq::sockopt::router_mandatory, 1);
}

Publisher::Publisher(zmq::socket_t socket, PublisherSettings settings)
    : socket_(std::move(socket)), settings_(settings) {
  thread_ = std::thread([this] { run(); });
}

Publisher::~Publisher() {
  stop();
}

void Publisher::stop() {
  stop_.store(true);
  wake_.ring();
  if (thread_.joinable()) thread_.join();
}

void Publisher::set_feed(const var_change_feed *feed) {
  std::unique_lock lock(feed_mutex_);
  if (!running_) return;
  requested_feed_ = feed;
  const std::uint64_t mine = ++requests_;
  feed_requested_.store(true, std::memory_order_release);
  wake_.ring();
  feed_cv_.wait(lock, [&] { return applied_ >= mine || !running_; });
}

void Publisher::apply_feed_request() {
  const var_change_feed *feed = nullptr;
  std::uint64_t request = 0;
  {
    std::lock_guard lock(feed_mutex_);
    feed = requested_feed_;
    request = requests_;
    feed_requested_.store(false, std::memory_order_relaxed);
  }
  switch_feed(feed);
  {
    std::lock_guard lock(feed_mutex_);
    applied_ = request;
  }
  feed_cv_.notify_all();
}

void Publisher::switch_feed(const var_change_feed *feed) {
  if (feed == feed_) return;
  const std::int64_t now = monotonic_ns();
  if (feed_ != nullptr) {
    // The last drain: what can go out now does, then every subscriber is
    // told that the store stopped.
    if (watching_) {
      while (drain(now) > 0) {
      }
      flush(now);
      feed_->watch(0);
      watching_ = false;
    }
    for (auto &[id, sub] : subscribers_) sub->stopped();
    flush(now);
  }
  feed_ = feed;
  run_id_ = feed != nullptr ? feed->run_id : 0;
  if (feed_ != nullptr && !subscribers_.empty()) {
    feed_->watch(1);
    watching_ = true;
    for (auto &[id, sub] : subscribers_) sub->restart();
  }
}

void Publisher::run() {
  // Short sleeps must stay short: the kernel may otherwise stretch them by
  // its default slack of 50 µs.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  pthread_setname_np(pthread_self(), "varstore-events");
  idle_since_ns_ = monotonic_ns();
  try {
    while (!stop_.load(std::memory_order_relaxed)) {
      if (feed_requested_.load(std::memory_order_acquire)) apply_feed_request();
      const std::int64_t now = monotonic_ns();
      bool active = read_requests(now);
      std::size_t drained = 0;
      if (feed_ != nullptr && watching_) {
        take_snapshots(now);
        if (any_subscriber_has_room()) drained = drain(now);
        active |= drained > 0;
      }
      if (!coalescing(drained, now)) active |= flush(now);
      if (now >= next_housekeeping_ns_) {
        housekeeping(now);
        next_housekeeping_ns_ = now + kHousekeepingNs;
      }
      idle(active, drained, now);
    }
  } catch (const zmq::error_t &) {
    // The context was shut down under us: the server is stopping.
  }
  if (feed_ != nullptr && watching_) feed_->watch(0);
  socket_.close();
  {
    std::lock_guard lock(feed_mutex_);
    running_ = false;
  }
  feed_cv_.notify_all();
}

bool Publisher::read_requests(std::int64_t now_ns) {
  bool any = false;
  std::vector<zmq::message_t> frames;
  for (int n = 0; n < kRequestsPerPass; ++n) {
    frames.clear();
    zmq::message_t part;
    if (!socket_.recv(part, zmq::recv_flags::dontwait)) return any;
    any = true;
    bool more = part.more();
    frames.push_back(std::move(part));
    // Frames beyond the most a request can have are read and dropped.
    while (more) {
      zmq::message_t next;
      if (!socket_.recv(next, zmq::recv_flags::none)) break;
      more = next.more();
      if (frames.size() <= kMaxRequestFrames) frames.push_back(std::move(next));
    }
    handle_request(frames, now_ns);
  }
  return any;
}

void Publisher::handle_request(const std::vector<zmq::message_t> &frames, std::int64_t now_ns) {
  if (frames.size() < 2) return;  // a routing id alone
  const RoutingId id(view(frames[0]));
  const std::string_view type = view(frames[1]);
  if (type == events::kSubscribe) {
    if (frames.size() > kMaxRequestFrames) {
      send_error(id, VAR_ERR_PARAM, "more than 1024 patterns");
      return;
    }
    std::vector<std::string_view> items;
    for (std::size_t i = 2; i < frames.size(); ++i) items.push_back(view(frames[i]));
    std::uint32_t token = 0;
    SubscriptionFilter filter;
    std::string error;
    if (!parse_subscription(items, token, filter, error)) {
      send_error(id, VAR_ERR_PARAM, error);
      return;
    }
    subscribe(id, zmq_msg_get(frames[0].handle(), ZMQ_SRCFD), token, std::move(filter), now_ns);
  } else if (type == events::kPing) {
    send(id, subscribers_.count(id) != 0 ? events::kAlive : events::kUnknown, nullptr);
  } else if (type == events::kBye) {
    remove(id, false, now_ns);
  } else {
    send_error(id, VAR_ERR_PARAM, "unknown request (subscribe, ping or bye)");
  }
}

void Publisher::subscribe(const RoutingId &id, int fd, std::uint32_t token,
                          SubscriptionFilter filter, std::int64_t now_ns) {
  auto it = subscribers_.find(id);
  if (it == subscribers_.end() &&
      subscribers_.size() >= static_cast<std::size_t>(settings_.max_subscribers)) {
    send_error(
        id, VAR_ERR_UNAVAILABLE,
        "the server has its most subscribers (" + std::to_string(settings_.max_subscribers) + ")");
    return;
  }
  auto sub = std::make_unique<Subscriber>(token, std::move(filter));
  sub->last_sent_ns = now_ns;
  sub->fd = fd;
  if (feed_ != nullptr) {
    if (!watching_) {
      feed_->watch(1);
      watching_ = true;
    }
    sub->restart();
  } else {
    sub->stopped();
  }
  subscribers_[id] = std::move(sub);
  subscriber_count_.store(subscribers_.size());
  for (auto t = dropped_.begin(); t != dropped_.end();) {
    t = t->id == id ? dropped_.erase(t) : t + 1;
  }
}

void Publisher::remove(const RoutingId &id, bool dropped, std::int64_t now_ns) {
  const auto found = subscribers_.find(id);
  if (found == subscribers_.end()) return;
  if (dropped) {
    if (dropped_.size() >= kMaxTombstones) dropped_.pop_front();
    dropped_.push_back({id, now_ns, found->second->in_zmq, found->second->fd});
  }
  subscribers_.erase(found);
  freed_ = true;
  subscriber_count_.store(subscribers_.size());
  if (subscribers_.empty() && watching_ && feed_ != nullptr) {
    feed_->watch(0);
    watching_ = false;
  }
}

void Publisher::collect_current(void *ctx, const var_change *change) {
  static_cast<Snapshot *>(ctx)->add(*change);
}

void Publisher::take_snapshots(std::int64_t now_ns) {
  joining_.clear();
  for (auto &[id, sub] : subscribers_) {
    if (sub->needs_snapshot()) joining_.push_back(sub.get());
  }
  if (joining_.empty()) return;
  // One snapshot for all who join now, each sending it from its own place.
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->finish(feed_->snapshot(&Publisher::collect_current, snapshot.get()));
  for (Subscriber *sub : joining_) sub->begin_snapshot(snapshot);
  joining_.clear();
  enforce_budget(now_ns);
}

void Publisher::enforce_budget(std::int64_t now_ns) {
  for (;;) {
    // The one holding the most among those whose queue is full (that do
    // not read), else among all: one that reads is cut last.
    std::size_t total = 0;
    std::size_t most = 0;
    const RoutingId *largest = nullptr;
    bool largest_blocked = false;
    for (const auto &[id, sub] : subscribers_) {
      const std::size_t bytes = sub->bytes() + queued_bytes(*sub->in_zmq);
      const bool blocked = sub->blocked_since_ns != 0;
      total += bytes;
      if ((blocked && !largest_blocked) || (blocked == largest_blocked && bytes > most)) {
        most = bytes;
        largest = &id;
        largest_blocked = blocked;
      }
    }
    std::size_t most_dropped = 0;
    auto largest_dropped = dropped_.end();
    for (auto t = dropped_.begin(); t != dropped_.end(); ++t) {
      const std::size_t bytes = queued_bytes(*t->in_zmq);
      total += bytes;
      if (bytes > most_dropped) {
        most_dropped = bytes;
        largest_dropped = t;
      }
    }
    held_total_.store(total, std::memory_order_relaxed);
    if (total <= settings_.budget_bytes) return;
    if (largest_dropped != dropped_.end()) {
      // What ZeroMQ holds for a subscriber dropped already goes first: its
      // connection is shut, which frees that (a subscriber subscribes again
      // after a reconnect, as after "dropped").  Its messages are still in
      // ZeroMQ's hands, so the descriptor is still its connection's.
      if (largest_dropped->fd >= 0) shutdown(largest_dropped->fd, SHUT_RDWR);
      dropped_.erase(largest_dropped);
      report_budget(total, most_dropped, now_ns);
      continue;
    }
    if (largest == nullptr) return;
    report_budget(total, most, now_ns);
    remove(RoutingId(*largest), true, now_ns);
  }
}

void Publisher::report_budget(std::size_t total, std::size_t most, std::int64_t now_ns) {
  ++budget_drops_;
  if (last_budget_report_ns_ != 0 && now_ns - last_budget_report_ns_ < kBudgetReportNs) return;
  std::fprintf(stderr,
               "varstore-rpc: the change stream holds %zu KiB for its subscribers, over its "
               "budget of %zu KiB; dropped the subscriber holding the most (%zu KiB; %llu "
               "dropped so far)\n",
               total >> 10, settings_.budget_bytes >> 10, most >> 10,
               static_cast<unsigned long long>(budget_drops_));
  std::fflush(stderr);
  last_budget_report_ns_ = now_ns;
}

void Publisher::collect(void *ctx, const var_change *change) {
  auto *self = static_cast<Publisher *>(ctx);
  if (self->batch_size_ == self->batch_.size()) self->batch_.emplace_back();
  self->batch_[self->batch_size_++].assign(*change);
}

std::size_t Publisher::drain(std::int64_t now_ns) {
  batch_size_ = 0;
  const int n = feed_->drain(&Publisher::collect, this, kDrainMax);
  for (std::size_t i = 0; i < batch_size_; ++i) {
    // The last subscriber may take the change's strings instead of a copy.
    std::size_t left = subscribers_.size();
    for (auto &[id, sub] : subscribers_) sub->offer(batch_[i], now_ns, --left == 0);
  }
  if (n < kDrainMax) {
    // The feed had no more: everything pending when any snapshot so far
    // was taken has come through.
    for (auto &[id, sub] : subscribers_) {
      if (!sub->needs_snapshot()) sub->snapshot_drained();
    }
  }
  if (batch_size_ > 0) enforce_budget(now_ns);
  return static_cast<std::size_t>(n);
}

bool Publisher::any_subscriber_has_room() const {
  for (const auto &[id, sub] : subscribers_)
    if (sub->blocked_since_ns == 0) return true;
  return subscribers_.empty();
}

namespace {

// A payload in ZeroMQ's hands, counted against its subscriber until ZeroMQ
// frees it; the bytes follow the header in the same block.
struct SentPayload {
  std::shared_ptr<std::atomic<std::int64_t>> counter;
  std::int64_t bytes;
};

}  // namespace

void Publisher::release_sent(void *, void *hint) {
  auto *sent = static_cast<SentPayload *>(hint);
  sent->counter->fetch_sub(sent->bytes, std::memory_order_release);
  sent->~SentPayload();
  std::free(hint);
}

int Publisher::send(const RoutingId &id, std::string_view type, const std::string *payload,
                    const std::shared_ptr<std::atomic<std::int64_t>> *counter) {
  void *s = socket_.handle();
  if (zmq_send(s, id.data(), id.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE) < 0) {
    const int e = zmq_errno();
    if (e == ETERM) throw zmq::error_t();
    return e == EAGAIN ? EAGAIN : EHOSTUNREACH;
  }
  unsigned char run[8];
  events::put_le(run, run_id_);
  // Once the routing frame is taken, ZeroMQ takes the whole message.
  zmq_send(s, type.data(), type.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE);
  if (payload == nullptr) {
    zmq_send(s, run, sizeof(run), ZMQ_DONTWAIT);
    return 0;
  }
  zmq_send(s, run, sizeof(run), ZMQ_DONTWAIT | ZMQ_SNDMORE);
  void *block =
      counter != nullptr ? std::malloc(sizeof(SentPayload) + payload->size() + 1) : nullptr;
  if (block == nullptr) {
    zmq_send(s, payload->data(), payload->size(), ZMQ_DONTWAIT);
    return 0;
  }
  const auto bytes = static_cast<std::int64_t>(payload->size()) + kMessageOverhead;
  auto *sent = new (block) SentPayload{*counter, bytes};
  char *data = static_cast<char *>(block) + sizeof(SentPayload);
  std::memcpy(data, payload->data(), payload->size());
  (*counter)->fetch_add(bytes, std::memory_order_relaxed);
  zmq_msg_t message;
  if (zmq_msg_init_data(&message, data, payload->size(), &Publisher::release_sent, sent) != 0) {
    release_sent(data, sent);
    zmq_send(s, payload->data(), payload->size(), ZMQ_DONTWAIT);
    return 0;
  }
  if (zmq_msg_send(&message, s, ZMQ_DONTWAIT) < 0) zmq_msg_close(&message);
  return 0;
}

void Publisher::send_error(const RoutingId &id, int code, const std::string &reason) {
  std::string payload(4, '\0');
  events::put_le(reinterpret_cast<unsigned char *>(payload.data()),
                 static_cast<std::int32_t>(code));
  payload += reason;
  send(id, events::kError, &payload);
}

bool Publisher::flush(std::int64_t now_ns) {
  bool any = false;
  std::vector<RoutingId> gone;
  std::size_t pending = 0;
  for (auto &[id, sub] : subscribers_) {
    for (int n = 0; n < kMessagesPerSubscriberPass; ++n) {
      const OutMessage *m = sub->front(now_ns);
      if (m == nullptr) break;
      const int rc = send(id, m->type, m->has_payload ? &m->payload : nullptr, &sub->in_zmq);
      if (rc == EAGAIN) {
        if (sub->blocked_since_ns == 0) sub->blocked_since_ns = now_ns;
        break;
      }
      if (rc != 0) {
        gone.push_back(id);
        break;
      }
      sub->pop();
      sub->blocked_since_ns = 0;
      sub->last_sent_ns = now_ns;
      any = true;
    }
    pending += sub->pending();
  }
  for (const RoutingId &id : gone) remove(id, false, now_ns);
  pending_total_.store(pending, std::memory_order_relaxed);
  return any;
}

void Publisher::housekeeping(std::int64_t now_ns) {
  const std::int64_t drop_after = std::int64_t{settings_.drop_after_ms} * 1'000'000;
  const std::int64_t heartbeat = std::int64_t{settings_.heartbeat_ms} * 1'000'000;
  std::vector<RoutingId> dropped;
  std::vector<RoutingId> gone;
  for (auto &[id, sub] : subscribers_) {
    if (sub->has_held()) sub->release_due(now_ns);
    if (sub->blocked_since_ns != 0 && now_ns - sub->blocked_since_ns > drop_after) {
      dropped.push_back(id);
    } else if (sub->blocked_since_ns == 0 && now_ns - sub->last_sent_ns > heartbeat) {
      // Tells the subscriber that the server is there, and finds one that
      // has gone without a word.
      const int rc = send(id, events::kAlive, nullptr);
      if (rc == EHOSTUNREACH) gone.push_back(id);
      if (rc == 0) sub->last_sent_ns = now_ns;
    }
  }
  for (const RoutingId &id : dropped) remove(id, true, now_ns);
  for (const RoutingId &id : gone) remove(id, false, now_ns);
  if (freed_ && now_ns - last_trim_ns_ >= kTrimNs) {
    // A subscriber's state is many small blocks among others that stay:
    // the allocator keeps such memory unless asked to hand it back.
    malloc_trim(0);
    last_trim_ns_ = now_ns;
    freed_ = false;
  }
  for (auto t = dropped_.begin(); t != dropped_.end();) {
    const int rc = now_ns - t->since_ns > kTombstoneLifeNs ? EHOSTUNREACH
                                                           : send(t->id, events::kDropped, nullptr);
    t = rc == EAGAIN ? t + 1 : dropped_.erase(t);
  }
}

bool Publisher::coalescing(std::size_t drained, std::int64_t now_ns) {
  // The rate of changes over the last window decides: a steady stream of
  // them is sent in batches at most kCoalesceNs apart, so that each
  // subscriber costs a message (and ZeroMQ's wake-ups on both sides) per
  // batch rather than per change; a low rate goes out at once.
  if (now_ns - window_start_ns_ > kRateWindowNs) {
    busy_ = window_changes_ > kBusyChangesPerWindow;
    window_start_ns_ = now_ns;
    window_changes_ = 0;
  }
  window_changes_ += drained;
  if (!busy_) return false;
  if (now_ns - last_flush_ns_ < kCoalesceNs) return true;
  last_flush_ns_ = now_ns;
  return false;
}

bool Publisher::feed_can_wake() const {
  return feed_ != nullptr && feed_->arm != nullptr && feed_->wake_fd >= 0;
}

void Publisher::idle(bool active, std::size_t drained, std::int64_t now_ns) {
  std::int64_t sleep = 0;
  bool until_rung = false;
  if (drained > 0 && drained < kTrickle) {
    // A few changes at a time, again and again: most likely one variable
    // written in a loop.  A short pause lets its writer run without meeting
    // the drain on the same cell; what it writes meanwhile is conflated.
    idle_since_ns_ = now_ns;
    sleep = busy_ ? kCoalesceNs : kShortSleepNs;
  } else if (active) {
    idle_since_ns_ = now_ns;
    return;
  } else {
    const std::int64_t quiet = now_ns - idle_since_ns_;
    if (quiet < std::int64_t{settings_.spin_us} * 1000) return;
    const bool takes_changes = feed_ != nullptr && watching_ && any_subscriber_has_room();
    if (takes_changes && busy_) {
      // A steady stream goes out in batches anyway: look once a batch
      // rather than be woken by every change.
      sleep = kCoalesceNs;
    } else if (takes_changes && feed_can_wake()) {
      // Nothing came: sleep until a change, a request or housekeeping.
      // arm() says no when a change came since the drain; then look again.
      if (feed_->arm() == 0) return;
      until_rung = true;
      sleep = std::max<std::int64_t>(next_housekeeping_ns_ - now_ns, kShortSleepNs);
    } else if (!takes_changes && (feed_ == nullptr || !watching_)) {
      // No stream to follow: only requests and housekeeping wake it.
      until_rung = true;
      sleep = std::max<std::int64_t>(next_housekeeping_ns_ - now_ns, kShortSleepNs);
    } else {
      sleep = quiet < kDeepIdleNs ? kShortSleepNs : kLongSleepNs;
    }
  }
  // ZeroMQ's descriptor only tells of new events: what is already there
  // must be taken before sleeping on it.
  if (until_rung && (socket_.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) return;
  pollfd fds[3] = {};
  nfds_t n = 0;
  fds[n].fd = socket_.get(zmq::sockopt::fd);
  fds[n++].events = POLLIN;
  if (wake_.fd() >= 0) {
    fds[n].fd = wake_.fd();
    fds[n++].events = POLLIN;
  }
  if (until_rung && feed_can_wake()) {
    fds[n].fd = feed_->wake_fd;
    fds[n++].events = POLLIN;
  }
  const timespec ts{static_cast<time_t>(sleep / 1'000'000'000),
                    static_cast<long>(sleep % 1'000'000'000)};
  ppoll(fds, n, &ts, nullptr);
  wake_.clear();
  if (until_rung && feed_can_wake()) varstore::platform::Doorbell::clear(feed_->wake_fd);
}

}  // namespace varstore::rpc
