#include "stream/stream_engine.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/event_format.h"
#include "stream/subscription_filter.h"
#include "varstore/varstore.h"

namespace varstore::rpc {

namespace {

constexpr int kDrainMax = 4096;
constexpr int kMessagesPerSubscriberPass = 8;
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
// Drops for the budget are said at most this often.
constexpr std::int64_t kBudgetReportNs = 1'000'000'000;
// How often memory freed by subscribers that left is handed back at most.
constexpr std::int64_t kTrimNs = 1'000'000'000;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

StreamEngine::StreamEngine(StreamSettings settings) : settings_(settings) {
  // The thread leaves signals to the host's threads.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

StreamEngine::~StreamEngine() {
  stop();
}

void StreamEngine::stop() {
  stop_.store(true);
  wake_.ring();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  subs_.clear();
  per_peer_.clear();
  count_subscribers();
}

void StreamEngine::set_feed(const var_change_feed *feed) {
  std::unique_lock lock(feed_mutex_);
  if (!running_) return;
  requested_feed_ = feed;
  const std::uint64_t mine = ++requests_;
  feed_requested_.store(true, std::memory_order_release);
  wake_.ring();
  feed_cv_.wait(lock, [&] { return applied_ >= mine || !running_; });
}

void StreamEngine::apply_feed_request() {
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

void StreamEngine::switch_feed(const var_change_feed *feed) {
  if (feed == feed_) return;
  const std::int64_t now = monotonic_ns();
  if (feed_ != nullptr) {
    // The last drain: what can go out now does, then every subscriber is
    // told that the store stopped, with the run that stopped.
    if (watching_) {
      while (drain(now) > 0) {
      }
      flush(now);
      feed_->watch(0);
      watching_ = false;
    }
    std::vector<std::int64_t> ending;
    for (auto &[handle, sub] : subs_) {
      if (sub.sink->ends_at_stop()) {
        ending.push_back(handle);
      } else {
        sub.state->stopped(run_id_);
      }
    }
    for (std::int64_t handle : ending) remove(handle, events::kStopped, now);
    flush(now);
  }
  feed_ = feed;
  run_id_ = feed != nullptr ? feed->run_id : 0;
  evaluator_fresh_ = true;
  if (feed_ != nullptr && wants_changes()) {
    feed_->watch(1);
    watching_ = true;
    for (auto &[handle, sub] : subs_) sub.state->restart();
  }
}

void StreamEngine::run() {
  // Short sleeps must stay short: the kernel may otherwise stretch them by
  // its default slack of 50 µs.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  pthread_setname_np(pthread_self(), "varstore-events");
  idle_since_ns_ = monotonic_ns();
  std::unique_lock lock(mutex_);
  while (!stop_.load(std::memory_order_relaxed)) {
    if (waiting_.load(std::memory_order_acquire) > 0) {
      lock.unlock();
      while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
      lock.lock();
    }
    if (feed_requested_.load(std::memory_order_acquire)) apply_feed_request();
    const std::int64_t now = monotonic_ns();
    bool active = port_ != nullptr && port_->read_requests(now);
    std::size_t drained = 0;
    if (feed_ != nullptr && watching_) {
      if (evaluator_fresh_) evaluator_snapshot();
      take_snapshots(now);
      if (any_subscriber_has_room() || evaluator_.changes != nullptr) drained = drain(now);
      active |= drained > 0;
    }
    if (evaluator_.tick != nullptr && (evaluator_rang_ || now >= next_tick_ns_)) {
      evaluator_tick(now);
    }
    if (!coalescing(drained, now)) active |= flush(now);
    if (now >= next_housekeeping_ns_) {
      housekeeping(now);
      next_housekeeping_ns_ = now + kHousekeepingNs;
    }
    idle(lock, active, drained, now);
  }
  if (feed_ != nullptr && watching_) feed_->watch(0);
  watching_ = false;
  lock.unlock();
  {
    std::lock_guard feed_lock(feed_mutex_);
    running_ = false;
  }
  feed_cv_.notify_all();
}

std::int64_t StreamEngine::open(const std::vector<std::string_view> &request,
                                std::unique_ptr<Sink> sink, const std::string &peer, bool capped,
                                std::int64_t handle) {
  const auto lock = lock_from_outside();
  const std::int64_t opened =
      open_on_thread(request, std::move(sink), peer, capped, handle, monotonic_ns());
  wake_.ring();
  return opened;
}

void StreamEngine::close(std::int64_t handle) {
  const auto lock = lock_from_outside();
  close_on_thread(handle, monotonic_ns());
}

std::int64_t StreamEngine::open_on_thread(const std::vector<std::string_view> &request,
                                          std::unique_ptr<Sink> sink, const std::string &peer,
                                          bool capped, std::int64_t handle, std::int64_t now_ns) {
  const auto refuse = [&](int code, const std::string &reason) {
    const std::string payload = events::error_payload(code, reason);
    sink->send(events::kError, run_id_, &payload);
    return std::int64_t{code};
  };
  std::uint32_t token = 0;
  SubscriptionFilter filter;
  std::string error;
  if (!parse_subscription(request, token, filter, error)) return refuse(VAR_ERR_PARAM, error);
  if (stop_.load()) return refuse(VAR_ERR_UNAVAILABLE, "the change stream has stopped");
  if (subs_.size() >= static_cast<std::size_t>(settings_.max_subscribers)) {
    return refuse(VAR_ERR_UNAVAILABLE, "the server has its most subscribers (" +
                                           std::to_string(settings_.max_subscribers) + ")");
  }
  if (capped && per_peer_[peer] >= settings_.max_per_peer) {
    return refuse(VAR_ERR_UNAVAILABLE, "this peer has its most subscriptions (" +
                                           std::to_string(settings_.max_per_peer) + ")");
  }
  Subscription sub;
  sub.state = std::make_unique<Subscriber>(token, std::move(filter));
  sub.sink = std::move(sink);
  sub.peer = peer;
  sub.capped = capped;
  sub.last_sent_ns = now_ns;
  if (feed_ != nullptr) {
    if (!watching_) {
      feed_->watch(1);
      watching_ = true;
    }
    sub.state->restart();
  } else if (!sub.sink->ends_at_stop()) {
    // A peer across a socket learns at once that no store runs.
    sub.state->stopped(0);
  }
  // Else it waits, without a word, for the store's start.
  if (capped) ++per_peer_[peer];
  subs_.emplace(handle, std::move(sub));
  count_subscribers();
  return handle;
}

void StreamEngine::close_on_thread(std::int64_t handle, std::int64_t now_ns) {
  remove(handle, {}, now_ns);
}

void StreamEngine::remove(std::int64_t handle, std::string_view word, std::int64_t now_ns) {
  const auto found = subs_.find(handle);
  if (found == subs_.end()) return;
  if (!word.empty()) found->second.sink->last_word(word, run_id_, now_ns);
  if (found->second.capped) {
    const auto peer = per_peer_.find(found->second.peer);
    if (peer != per_peer_.end() && --peer->second <= 0) per_peer_.erase(peer);
  }
  subs_.erase(found);
  freed_ = true;
  count_subscribers();
  if (!wants_changes() && watching_ && feed_ != nullptr) {
    feed_->watch(0);
    watching_ = false;
  }
}

void StreamEngine::count_subscribers() {
  subscriber_count_.store(subs_.size(), std::memory_order_relaxed);
}

std::unique_lock<std::mutex> StreamEngine::lock_from_outside() {
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

void StreamEngine::attach(StreamPort *port) {
  const auto lock = lock_from_outside();
  port_ = port;
  wake_.ring();
}

void StreamEngine::detach(StreamPort *port) {
  const auto lock = lock_from_outside();
  if (port_ == port) port_ = nullptr;
  const std::int64_t now = monotonic_ns();
  for (std::int64_t handle : port->handles()) remove(handle, {}, now);
}

StreamFigures StreamEngine::figures() const {
  StreamFigures f;
  f.subscribers = subscriber_count_.load(std::memory_order_relaxed);
  f.held_bytes = held_total_.load(std::memory_order_relaxed);
  f.budget_bytes = settings_.budget_bytes;
  f.drops = drops_.load(std::memory_order_relaxed);
  f.events_sent = events_sent_.load(std::memory_order_relaxed);
  return f;
}

void StreamEngine::collect_current(void *ctx, const var_change *change) {
  static_cast<Snapshot *>(ctx)->add(*change);
}

void StreamEngine::take_snapshots(std::int64_t now_ns) {
  joining_.clear();
  for (auto &[handle, sub] : subs_) {
    if (sub.state->needs_snapshot()) joining_.push_back(handle);
  }
  if (joining_.empty()) return;
  // One snapshot for all who join now, each sending it from its own place.
  // Folding in the changes drained right after it makes it the store at the
  // last seq drained: the feed hands pending variables oldest first, one
  // place each, so every write that the snapshot read is out once as many
  // changes as it has entries have been drained (and a few more, for
  // variables made while it was read).  Draining until the feed is empty
  // instead would never end under writers that keep more variables pending
  // than one drain takes.  The subscribers already served get those changes
  // as ever; the joining ones ignore them until they have their snapshot.
  auto snapshot = std::make_shared<Snapshot>();
  const std::uint64_t seq = feed_->snapshot(&StreamEngine::collect_current, snapshot.get());
  const std::size_t enough = snapshot->size() + static_cast<std::size_t>(kDrainMax);
  std::size_t folded = 0;
  for (;;) {
    const std::size_t n = drain(now_ns, snapshot.get());
    folded += n;
    if (n < static_cast<std::size_t>(kDrainMax) || folded >= enough) break;
  }
  snapshot->finish(seq);
  // By handle: the drains may have dropped one of them meanwhile.
  for (std::int64_t handle : joining_) {
    const auto found = subs_.find(handle);
    if (found == subs_.end()) continue;
    found->second.state->begin_snapshot(snapshot);
    if (evaluator_.current != nullptr && found->second.state->wants_alarms()) {
      emit_to_ = handle;
      evaluator_.current(evaluator_.ctx, &StreamEngine::emit_alarm, this);
      emit_to_ = 0;
    }
  }
  joining_.clear();
  enforce_budget(now_ns);
}

void StreamEngine::enforce_budget(std::int64_t now_ns) {
  for (;;) {
    // The one holding the most among those whose sink is full (that do not
    // read), else among all: one that reads is cut last.
    std::size_t total = 0;
    std::size_t most = 0;
    std::int64_t largest = 0;
    bool largest_blocked = false;
    for (const auto &[handle, sub] : subs_) {
      const std::size_t bytes = sub.state->bytes() + sub.sink->held();
      const bool blocked = sub.blocked_since_ns != 0;
      total += bytes;
      if ((blocked && !largest_blocked) || (blocked == largest_blocked && bytes > most)) {
        most = bytes;
        largest = handle;
        largest_blocked = blocked;
      }
    }
    std::size_t most_dropped = 0;
    if (port_ != nullptr && !pumping_) total += port_->held_by_dropped(most_dropped);
    held_total_.store(total, std::memory_order_relaxed);
    if (total <= settings_.budget_bytes) return;
    if (most_dropped > 0 && port_->shed_dropped()) {
      report_budget(total, most_dropped, now_ns);
      continue;
    }
    if (largest == 0) return;
    report_budget(total, most, now_ns);
    remove(largest, events::kDropped, now_ns);
  }
}

void StreamEngine::report_budget(std::size_t total, std::size_t most, std::int64_t now_ns) {
  const std::uint64_t drops = drops_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (last_budget_report_ns_ != 0 && now_ns - last_budget_report_ns_ < kBudgetReportNs) return;
  std::fprintf(stderr,
               "varstore-rpc: the change stream holds %zu KiB for its subscribers, over its "
               "budget of %zu KiB; dropped the subscriber holding the most (%zu KiB; %llu "
               "dropped so far)\n",
               total >> 10, settings_.budget_bytes >> 10, most >> 10,
               static_cast<unsigned long long>(drops));
  std::fflush(stderr);
  last_budget_report_ns_ = now_ns;
}

void StreamEngine::collect(void *ctx, const var_change *change) {
  auto *self = static_cast<StreamEngine *>(ctx);
  if (self->batch_size_ == self->batch_.size()) self->batch_.emplace_back();
  self->batch_[self->batch_size_++].assign(*change);
}

std::size_t StreamEngine::drain(std::int64_t now_ns, Snapshot *folding) {
  batch_size_ = 0;
  const int n = feed_->drain(&StreamEngine::collect, this, kDrainMax);
  if (evaluator_.changes != nullptr && batch_size_ > 0) evaluate_batch(now_ns);
  if (folding != nullptr) {
    for (std::size_t i = 0; i < batch_size_; ++i) folding->patch(batch_[i]);
  }
  // Subscriber by subscriber, each taking the whole batch in order: the
  // subscribers are walked once a drain rather than once a change, and one
  // subscriber's table stays warm while it takes its changes.  The last may
  // take the changes' strings instead of a copy.
  std::size_t left = subs_.size();
  for (auto &[handle, sub] : subs_) {
    const bool take = --left == 0;
    for (std::size_t i = 0; i < batch_size_; ++i) sub.state->offer(batch_[i], now_ns, take);
  }
  if (n < kDrainMax) {
    // The feed had no more: everything pending when any snapshot so far
    // was taken has come through.
    for (auto &[handle, sub] : subs_) {
      if (!sub.state->needs_snapshot()) sub.state->snapshot_drained();
    }
  }
  if (batch_size_ > 0) enforce_budget(now_ns);
  return static_cast<std::size_t>(n);
}

bool StreamEngine::any_subscriber_has_room() const {
  for (const auto &[handle, sub] : subs_)
    if (sub.blocked_since_ns == 0) return true;
  return subs_.empty();
}

void StreamEngine::pump() {
  if (subscriber_count_.load(std::memory_order_relaxed) == 0) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || feed_ == nullptr || !watching_ || stop_.load()) return;
  for (const auto &[handle, sub] : subs_) {
    if (sub.state->needs_snapshot()) return;
  }
  const std::int64_t now = monotonic_ns();
  pumping_ = true;
  const bool drained = any_subscriber_has_room() && drain(now) > 0;
  if (drained) flush(now, true);
  pumping_ = false;
  // The sinks left to the engine's thread.
  if (drained && pending_total_.load(std::memory_order_relaxed) > 0) wake_.ring();
}

bool StreamEngine::flush(std::int64_t now_ns, bool pumped) {
  bool any = false;
  std::vector<std::int64_t> gone;
  std::size_t pending = 0;
  std::uint64_t records = 0;
  for (auto &[handle, sub] : subs_) {
    if (pumped && (!sub.sink->any_thread() || sub.sink->held() > 0)) {
      pending += sub.state->pending();
      continue;
    }
    for (int n = 0; n < kMessagesPerSubscriberPass; ++n) {
      const OutMessage *m = sub.state->front(now_ns);
      if (m == nullptr) break;
      const Sink::Sent sent = sub.sink->send(m->type, m->own_run ? m->run_id : run_id_,
                                             m->has_payload ? &m->payload : nullptr);
      if (sent == Sink::Sent::kFull) {
        if (sub.blocked_since_ns == 0) sub.blocked_since_ns = now_ns;
        break;
      }
      if (sent == Sink::Sent::kGone) {
        gone.push_back(handle);
        break;
      }
      records += m->records;
      sub.state->pop();
      sub.blocked_since_ns = 0;
      sub.last_sent_ns = now_ns;
      any = true;
    }
    pending += sub.state->pending();
  }
  for (std::int64_t handle : gone) remove(handle, {}, now_ns);
  pending_total_.store(pending, std::memory_order_relaxed);
  if (records > 0) events_sent_.fetch_add(records, std::memory_order_relaxed);
  return any;
}

void StreamEngine::housekeeping(std::int64_t now_ns) {
  const std::int64_t drop_after = std::int64_t{settings_.drop_after_ms} * 1'000'000;
  const std::int64_t heartbeat = std::int64_t{settings_.heartbeat_ms} * 1'000'000;
  std::vector<std::int64_t> dropped;
  std::vector<std::int64_t> gone;
  for (auto &[handle, sub] : subs_) {
    if (sub.state->has_held()) sub.state->release_due(now_ns);
    if (sub.blocked_since_ns != 0 && now_ns - sub.blocked_since_ns > drop_after) {
      dropped.push_back(handle);
    } else if (sub.blocked_since_ns == 0 && sub.sink->wants_heartbeat() &&
               now_ns - sub.last_sent_ns > heartbeat) {
      // Tells the subscriber that the server is there, and finds one that
      // has gone without a word.
      const Sink::Sent sent = sub.sink->send(events::kAlive, run_id_, nullptr);
      if (sent == Sink::Sent::kGone) gone.push_back(handle);
      if (sent == Sink::Sent::kOk) sub.last_sent_ns = now_ns;
    }
  }
  for (std::int64_t handle : dropped) {
    drops_.fetch_add(1, std::memory_order_relaxed);
    remove(handle, events::kDropped, now_ns);
  }
  for (std::int64_t handle : gone) remove(handle, {}, now_ns);
  if (port_ != nullptr) port_->housekeeping(now_ns);
  if (freed_ && now_ns - last_trim_ns_ >= kTrimNs) {
    // A subscriber's state is many small blocks among others that stay:
    // the allocator keeps such memory unless asked to hand it back.
    malloc_trim(0);
    last_trim_ns_ = now_ns;
    freed_ = false;
  }
}

bool StreamEngine::coalescing(std::size_t drained, std::int64_t now_ns) {
  // The rate of changes over the last window decides: a steady stream of
  // them is sent in batches at most kCoalesceNs apart, so that each
  // subscriber costs a message (and a transport's wake-ups on both sides)
  // per batch rather than per change; a low rate goes out at once.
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

bool StreamEngine::feed_can_wake() const {
  return feed_ != nullptr && feed_->arm != nullptr && feed_->wake_fd >= 0;
}

void StreamEngine::idle(std::unique_lock<std::mutex> &lock, bool active, std::size_t drained,
                        std::int64_t now_ns) {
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
  if (until_rung && port_ != nullptr && port_->input_waiting()) return;
  pollfd fds[5] = {};
  nfds_t n = 0;
  if (port_ != nullptr) {
    int port_fds[2] = {-1, -1};
    const int count = port_->fds(port_fds, 2);
    for (int i = 0; i < count; ++i) {
      fds[n].fd = port_fds[i];
      fds[n++].events = POLLIN;
    }
  }
  if (wake_.fd() >= 0) {
    fds[n].fd = wake_.fd();
    fds[n++].events = POLLIN;
  }
  const int feed_fd = until_rung && feed_can_wake() ? feed_->wake_fd : -1;
  if (feed_fd >= 0) {
    fds[n].fd = feed_fd;
    fds[n++].events = POLLIN;
  }
  const int evaluator_fd = evaluator_.tick != nullptr ? evaluator_.wake_fd : -1;
  if (evaluator_fd >= 0) {
    fds[n].fd = evaluator_fd;
    fds[n++].events = POLLIN;
  }
  const timespec ts{static_cast<time_t>(sleep / 1'000'000'000),
                    static_cast<long>(sleep % 1'000'000'000)};
  // The feed and the port stay while the lock is let go: the feed changes
  // only on this thread, and detach() waits for the lock.  A port detached
  // meanwhile leaves at most a descriptor that ppoll looks at once more.
  lock.unlock();
  ppoll(fds, n, &ts, nullptr);
  wake_.clear();
  if (feed_fd >= 0) varstore::platform::Doorbell::clear(feed_fd);
  const bool rang = evaluator_fd >= 0 && (fds[n - 1].revents & POLLIN) != 0;
  if (rang) varstore::platform::Doorbell::clear(evaluator_fd);
  lock.lock();
  evaluator_rang_ |= rang;
}

}  // namespace varstore::rpc
