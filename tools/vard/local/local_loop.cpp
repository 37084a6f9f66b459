#include "local_loop.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/local_frames.h"
#include "local_server.h"
#include "local_view.h"
#include "log.h"
#include "peer_rule.h"
#include "platform/pages.h"
#include "platform/unix_socket.h"

namespace varstore::vard::local {

namespace {

constexpr std::uint64_t kListeningKey = 0;
constexpr std::uint64_t kBellKey = 1;
// Bytes one read takes at most: many requests a system call.
constexpr std::size_t kScratchBytes = 256 * 1024;
constexpr int kSweepMs = 250;
// Connections that went free what the allocator then keeps: it is handed
// back once none has gone for kTrimDelay, and at least every kTrimInterval
// while they keep going (as the ZeroMQ server does).
constexpr auto kTrimDelay = std::chrono::milliseconds(1000);
constexpr auto kTrimInterval = std::chrono::seconds(5);
// How long vard's stop waits for subscribers to take their last messages.
constexpr auto kDrainTime = std::chrono::seconds(2);

// Says why a peer is not served (best effort: the socket is new and
// empty), then closes it.
void refuse(int fd, std::string_view reason) {
  std::string message;
  common::append_local_frame(message, common::kLocalRefusedWord, true);
  common::append_local_frame(message, reason, false);
  const iovec buffer{message.data(), message.size()};
  (void)platform::write_gathered(fd, &buffer, 1);
  close(fd);
}

}  // namespace

LocalLoop::LocalLoop(int listening_fd, SharedState &shared)
    : listening_fd_(listening_fd), shared_(shared), scratch_(kScratchBytes) {}

void LocalLoop::store_stopping() {
  std::unique_lock lock(stop_lock_);
  stop_asked_ = true;
  bell_.ring();
  calls_stopped_.wait(lock, [this] { return calls_off_; });
}

void LocalLoop::finish_streams() {
  draining_.store(true, std::memory_order_release);
  bell_.ring();
}

// On the loop's thread: nobody new comes in, and of the connections only
// subscribers stay, reading nothing more.
void LocalLoop::stop_calls() {
  poller_.remove(listening_fd_);
  std::vector<std::uint64_t> callers;
  for (const auto &[key, connection] : connections_) {
    if (connection->subscribed()) {
      connection->store_stopping();
      if (!watch(key, *connection, false)) callers.push_back(key);
    } else {
      callers.push_back(key);
    }
  }
  for (const std::uint64_t key : callers) drop(key);
  std::lock_guard lock(stop_lock_);
  calls_off_ = true;
  calls_stopped_.notify_all();
}

// Drops the subscribers that have every message out; true when none is
// left or their time is up.
bool LocalLoop::drain() {
  std::vector<std::uint64_t> done;
  for (const auto &[key, connection] : connections_) {
    if (!connection->on_stream_ready() || connection->drained()) {
      done.push_back(key);
    } else if (!watch(key, *connection, false)) {
      done.push_back(key);
    }
  }
  for (const std::uint64_t key : done) drop(key);
  return connections_.empty() || std::chrono::steady_clock::now() >= drain_until_;
}

LocalLoop::~LocalLoop() {
  stopping_.store(true, std::memory_order_release);
  bell_.ring();
  if (thread_.joinable()) thread_.join();
  shared_.connections.fetch_sub(static_cast<int>(connections_.size()), std::memory_order_relaxed);
}

bool LocalLoop::start(std::string *error) {
  if (!poller_.ok() || bell_.fd() < 0) {
    *error = std::string("cannot make an event loop: ") + std::strerror(errno);
    return false;
  }
  if (!poller_.add(listening_fd_,
                   platform::EventPoller::kReadable | platform::EventPoller::kExclusive,
                   kListeningKey) ||
      !poller_.add(bell_.fd(), platform::EventPoller::kReadable, kBellKey)) {
    *error = std::string("cannot watch the local socket: ") + std::strerror(errno);
    return false;
  }
  stream_entries_ = find_stream_entries();
  thread_ = std::thread([this] { run(); });
  return true;
}

void LocalLoop::run() {
  platform::EventPoller::Ready ready[64];
  auto next_sweep = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSweepMs);
  bool calls_on = true;
  bool draining = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    if (calls_on) {
      std::unique_lock lock(stop_lock_);
      if (stop_asked_) {
        lock.unlock();
        stop_calls();
        calls_on = false;
      }
    }
    if (!calls_on && !draining && draining_.load(std::memory_order_acquire)) {
      draining = true;
      drain_until_ = std::chrono::steady_clock::now() + kDrainTime;
    }
    if (draining && drain()) break;
    // A client that calls again within microseconds is met without a sleep.
    int count = 0;
    if (!busy_wait_.spin([&] { return (count = poller_.wait(ready, 64, 0)) != 0; })) {
      const auto slept_at = common::BusyWait::Clock::now();
      count = poller_.wait(ready, 64, draining ? 20 : kSweepMs);
      if (count > 0) busy_wait_.woke(slept_at);
    }
    for (int i = 0; i < count; ++i) {
      if (ready[i].key == kListeningKey) {
        accept_some();
      } else if (ready[i].key == kBellKey) {
        bell_.clear();
        deliver_stream();
      } else {
        serve(ready[i].key, ready[i]);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_sweep) {
      sweep();
      next_sweep = now + std::chrono::milliseconds(kSweepMs);
    }
  }
}

void LocalLoop::accept_some() {
  for (int i = 0; i < 16; ++i) {
    const int fd = platform::accept_unix(listening_fd_);
    if (fd < 0) return;  // none waits (or, out of descriptors, the guard dropped it)
    const auto peer = platform::peer_credentials(fd);
    if (!peer || !admits(shared_.peers, *peer)) {
      refuse(fd, common::kLocalRefusedPeer);
      const auto refused = shared_.refused.fetch_add(1, std::memory_order_relaxed) + 1;
      // Said once, and then every thousandth time: a flood of refused peers
      // does not fill the log.
      if (refused == 1 || refused % 1000 == 0) {
        log_warning("local endpoint: refused " +
                    (peer ? peer_name(*peer) : std::string("a peer the kernel does not name")) +
                    ", not let in (" + std::to_string(refused) + " refused so far)");
      }
      continue;
    }
    if (shared_.connections.fetch_add(1, std::memory_order_relaxed) >=
        shared_.limits.max_connections) {
      shared_.connections.fetch_sub(1, std::memory_order_relaxed);
      refuse(fd, common::kLocalRefusedFull);
      continue;
    }
    const std::uint64_t key = next_key_++;
    LocalConnection::StreamPlace place{stream_entries_, &inbox_, key, peer_name(*peer),
                                       reads_everything(shared_.view_peers, *peer)};
    auto connection = std::make_unique<LocalConnection>(fd, shared_.kept_bytes, std::move(place));
    if (!watch(key, *connection, true)) {
      shared_.connections.fetch_sub(1, std::memory_order_relaxed);
      continue;  // the connection closes as it goes
    }
    connections_.emplace(key, std::move(connection));
  }
}

bool LocalLoop::watch(std::uint64_t key, LocalConnection &connection, bool added) {
  std::uint32_t events = 0;
  if (connection.wants_read()) events |= platform::EventPoller::kReadable;
  if (connection.wants_write()) events |= platform::EventPoller::kWritable;
  return added ? poller_.add(connection.fd(), events, key)
               : poller_.change(connection.fd(), events, key);
}

void LocalLoop::drop(std::uint64_t key) {
  const auto found = connections_.find(key);
  if (found == connections_.end()) return;
  poller_.remove(found->second->fd());
  connections_.erase(found);
  shared_.connections.fetch_sub(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (!freed_) first_freed_ = now;
  freed_ = true;
  trim_at_ = now + kTrimDelay;
}

bool LocalLoop::over_budget(const LocalConnection &connection) const {
  return shared_.kept_bytes.load(std::memory_order_relaxed) >
             static_cast<std::int64_t>(shared_.limits.reply_budget) &&
         connection.kept() > kPauseBytes;
}

void LocalLoop::serve(std::uint64_t key, const platform::EventPoller::Ready &ready) {
  const auto found = connections_.find(key);
  if (found == connections_.end()) return;
  LocalConnection &connection = *found->second;
  const bool was_reading = connection.wants_read();
  const bool was_writing = connection.wants_write();
  bool open = true;
  if (ready.writable) open = connection.on_writable();
  if (open && (ready.readable || ready.hung_up) && connection.wants_read()) {
    open = connection.on_readable(scratch_);
  }
  if (open && ready.hung_up && !connection.wants_write()) open = false;
  const bool wrote = connection.take_wrote();
  if (!open || connection.finished() || over_budget(connection)) {
    drop(key);
  } else if (connection.wants_read() != was_reading || connection.wants_write() != was_writing) {
    if (!watch(key, connection, false)) drop(key);
  }
  if (wrote && stream_entries_.pump != nullptr) {
    // A change goes to the local subscribers now, from this thread; those
    // of this loop get it without waiting for its doorbell.
    stream_entries_.pump();
    deliver_stream();
  }
}

void LocalLoop::deliver_stream() {
  for (const std::uint64_t key : inbox_.take()) {
    const auto found = connections_.find(key);
    if (found == connections_.end()) continue;
    LocalConnection &connection = *found->second;
    const bool was_writing = connection.wants_write();
    const bool was_reading = connection.wants_read();
    if (!connection.on_stream_ready()) {
      drop(key);
    } else if ((connection.wants_write() != was_writing ||
                connection.wants_read() != was_reading) &&
               !watch(key, connection, false)) {
      drop(key);
    }
  }
}

void LocalLoop::sweep() {
  const auto now = LocalConnection::Clock::now();
  const std::chrono::milliseconds limit(shared_.limits.handshake_ms);
  std::vector<std::uint64_t> overdue;
  for (const auto &[key, connection] : connections_) {
    if (connection->overdue(now, limit)) overdue.push_back(key);
  }
  // A client that does not read is not woken again: the budget is looked
  // at here too, not only when its socket stirs.
  if (shared_.kept_bytes.load(std::memory_order_relaxed) >
      static_cast<std::int64_t>(shared_.limits.reply_budget)) {
    for (const auto &[key, connection] : connections_) {
      if (over_budget(*connection)) overdue.push_back(key);
    }
  }
  for (const std::uint64_t key : overdue) drop(key);
  if (freed_ && (now >= trim_at_ || now >= first_freed_ + kTrimInterval)) {
    platform::give_back_free_memory();
    freed_ = false;
  }
}

}  // namespace varstore::vard::local
