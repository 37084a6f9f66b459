#include "transport/front_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "calls/call_context.h"
#include "calls/large_replies.h"

namespace varstore::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// Requests read, and worker replies taken, in one pass before the front
// looks at its other sources: ZeroMQ hands the ROUTER's requests over
// round-robin between connections, so a pass is fair between clients.
constexpr int kBatch = 256;
// A client whose replies are kept is offered them again as soon as ZeroMQ
// says that some client's queue has room (the ROUTER's POLLOUT), while that
// brings replies out.  When it does not (the room was another client's),
// the client is offered them after kFirstRetryMs, then after twice as long
// each time ZeroMQ still refuses, up to kMaxRetryMs: a client that reads
// is served as soon as it has room, one that does not read costs a few
// tries and then one every quarter second, and the front never spins.
constexpr int kFirstRetryMs = 1;
constexpr int kMaxRetryMs = 256;
// What a frame costs beyond its bytes (the message object and allocation).
constexpr std::size_t kFrameOverhead = 64;
// How often an idle front looks at the gate, which tells it to stop.
constexpr int kIdlePollMs = 100;
// Frames of a message whose list is kept for the next one.
constexpr std::size_t kReusedFrames = 64;
// Bytes of replies in the outbox at which it is sent before its batch is full.
constexpr std::size_t kOutboxBytes = 4 << 20;

std::size_t bytes_of(const Message &message) {
  std::size_t bytes = 0;
  for (const zmq::message_t &frame : message) bytes += frame.size() + kFrameOverhead;
  return bytes;
}

enum class Sent { kAll, kFull, kGone, kStopped };

// Sends a whole message without waiting.  A full queue refuses the first
// frame, and then nothing of the message is taken.
Sent send_message(zmq::socket_t &socket, Message &message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const int flags = ZMQ_DONTWAIT | (i + 1 < message.size() ? ZMQ_SNDMORE : 0);
    while (zmq_msg_send(message[i].handle(), socket.handle(), flags) < 0) {
      if (errno == EINTR) continue;
      if (errno == ETERM) return Sent::kStopped;
      if (i == 0 && errno == EAGAIN) return Sent::kFull;
      return Sent::kGone;  // EHOSTUNREACH: the client has gone
    }
  }
  return Sent::kAll;
}

// Sends a message to the workers, waiting while their queues are full (the
// front answers nothing meanwhile; the workers drain them).
bool send_blocking(zmq::socket_t &socket, Message &message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const int flags = i + 1 < message.size() ? ZMQ_SNDMORE : 0;
    while (zmq_msg_send(message[i].handle(), socket.handle(), flags) < 0) {
      if (errno != EINTR) return false;
    }
  }
  return true;
}

std::string key_of(const zmq::message_t &routing_id) {
  return std::string(static_cast<const char *>(routing_id.data()), routing_id.size());
}

class Front {
 public:
  Front(zmq::socket_t &router, zmq::socket_t *workers, const ProcedureTable &procedures,
        const FrontSettings &settings, ServeGate &gate)
      : router_(router),
        workers_(workers),
        procedures_(procedures),
        settings_(settings),
        gate_(gate) {}

  // Each pass takes what is there without waiting: the workers' replies,
  // a batch of requests, the kept replies that may go.  The front waits in
  // zmq_poll only after a pass that found nothing to do.
  void run() {
    bool out_ready = false;
    for (;;) {
      if (!gate_.pass()) return;
      bool worked = false;
      if (workers_ != nullptr) worked |= take_worker_replies();
      if (!stopped_) worked |= take_requests();
      if (outbox_size_ > 0) send_outbox();
      if (!stopped_ && !peers_.empty()) worked |= retry_kept(out_ready);
      if (outbox_size_ > 0) send_outbox();  // kept requests answered by the retries
      if (stopped_) return;
      out_ready = false;
      if (worked) {
        // Room that came while the front worked is seen without a poll.
        if (wants_room_) out_ready = (router_.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0;
        continue;
      }
      if (!wait(out_ready)) return;
    }
  }

 private:
  struct Peer {
    std::deque<Message> replies;   // not yet taken by ZeroMQ, in order
    std::deque<Message> requests;  // waiting for the replies to go
    int in_work = 0;
    int fd = -1;
    std::size_t bytes = 0;
    // Offered its replies when the ROUTER has room (eager), else at
    // next_retry, retry_ms after the last refused offer.
    bool eager = true;
    int retry_ms = kFirstRetryMs;
    Clock::time_point next_retry;
  };

  bool busy(const Peer &peer) const {
    return !peer.replies.empty() || !peer.requests.empty() || peer.in_work >= kMaxRequestsInWork;
  }

  bool idle(const Peer &peer) const {
    return peer.replies.empty() && peer.requests.empty() && peer.in_work == 0;
  }

  // Waits for a request, a worker's reply, room for kept replies (when
  // `wants_room_`) or the next timed offer.  False once the context stopped.
  bool wait(bool &out_ready) {
    zmq_pollitem_t items[2] = {
        {router_.handle(), 0, static_cast<short>(ZMQ_POLLIN | (wants_room_ ? ZMQ_POLLOUT : 0)), 0},
        {workers_ != nullptr ? workers_->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, workers_ != nullptr ? 2 : 1, poll_timeout_ms()) < 0) {
      return errno == EINTR;
    }
    out_ready = (items[0].revents & ZMQ_POLLOUT) != 0;
    return true;
  }

  // Takes up to kBatch messages queued on `socket` and hands each to
  // `handle`; true when there was any.  The requests stop early when the
  // host closes the gate: it holds the rest of the batch.
  template <typename Handle>
  bool take_batch(zmq::socket_t &socket, bool gated, Handle handle) {
    for (int n = 0; n < kBatch; ++n) {
      if (gated && gate_.closed()) return true;
      switch (receive_message(socket, message_, false)) {
        case Received::kNone:
          return n > 0;
        case Received::kEnd:
          stopped_ = true;
          return true;
        case Received::kMessage:
          if (!message_.empty()) handle(message_);
          if (stopped_) return true;
          break;
      }
    }
    return true;
  }

  bool take_worker_replies() {
    return take_batch(*workers_, false, [this](Message &reply) { on_reply(reply); });
  }

  bool take_requests() {
    return take_batch(router_, true, [this](Message &request) { on_request(request); });
  }

  void on_request(Message &request) {
    if (peers_.empty()) {  // nothing kept for anyone: the common case
      take(nullptr, request);
      return;
    }
    const std::string key = key_of(request[0]);
    auto found = peers_.find(key);
    if (found == peers_.end() || !busy(found->second)) {
      take(&key, request);
      return;
    }
    Peer &peer = found->second;
    if (peer.requests.size() >= kMaxWaitingRequests) {
      disconnect(key);
      return;
    }
    peer.fd = zmq_msg_get(request[0].handle(), ZMQ_SRCFD);
    keep(peer, peer.requests, std::move(request));
    enforce_budget();
  }

  // Answers a request (inline or through a worker) now; `key` is the
  // client's when the caller has it at hand.
  void take(const std::string *key, Message &request) {
    if (workers_ != nullptr) {
      Peer &peer = peers_[key != nullptr ? *key : key_of(request[0])];
      peer.fd = zmq_msg_get(request[0].handle(), ZMQ_SRCFD);
      ++peer.in_work;
      if (!send_blocking(*workers_, request)) --peer.in_work;
      return;
    }
    if (clock_ == Clock::time_point{}) clock_ = Clock::now();
    if (outbox_size_ == outbox_.size()) outbox_.emplace_back();
    // The reply's routing id is the request's frame, which carries the
    // connection's descriptor: deliver() reads it only for a reply it keeps.
    answer_request(request, procedures_, settings_.limits, context_, outbox_[outbox_size_++],
                   clock_);
    // A client that has a reply in the outbox is answered in order behind
    // it; one with replies kept has its requests kept (busy()).  Large
    // replies go out (or are kept, within the budget) before many gather.
    outbox_bytes_ += bytes_of(outbox_[outbox_size_ - 1]);
    if (outbox_size_ == kBatch || outbox_bytes_ >= kOutboxBytes) send_outbox();
  }

  // Sends the replies of a pass together, so that ZeroMQ's I/O thread
  // finds many at once and writes them to the connection in one go,
  // instead of being woken for each.
  void send_outbox() {
    for (std::size_t i = 0; i < outbox_size_ && !stopped_; ++i) {
      deliver(nullptr, outbox_[i], -1);
    }
    for (std::size_t i = 0; i < outbox_size_; ++i) recycle(outbox_[i]);
    outbox_size_ = 0;
    outbox_bytes_ = 0;
  }

  // Empties a reply's frame list for reuse; the list of a large reply (a
  // list of every variable has five frames a variable) is freed instead, or
  // the outbox would keep the frame lists of its largest batch for good.
  static void recycle(Message &message) {
    if (message.capacity() > kReusedFrames) {
      Message().swap(message);
    } else {
      message.clear();
    }
  }

  void on_reply(Message &reply) {
    const std::string key = key_of(reply[0]);
    auto found = peers_.find(key);
    if (found == peers_.end()) {
      deliver(&key, reply, -1);
      return;
    }
    --found->second.in_work;
    deliver(&key, reply, found->second.fd);
    progress(key);
  }

  // Hands a reply to ZeroMQ without waiting; a large one only while the
  // client has no other large reply in ZeroMQ's hands (large_replies.h),
  // else it counts as refused and is kept.
  Sent offer(const std::string *key, Message &reply) {
    const std::size_t bytes = bytes_of(reply);
    if (bytes < LargeReplies::kLargeReplyBytes) return send_message(router_, reply);
    if (!large_.admit(key != nullptr ? *key : key_of(reply[0]), reply, bytes)) return Sent::kFull;
    const Sent sent = send_message(router_, reply);
    // A routing id still there: ZeroMQ took nothing of the reply.
    if (sent == Sent::kFull || (sent == Sent::kGone && reply[0].size() > 0)) large_.refused();
    return sent;
  }

  // Sends a reply, or keeps it behind the client's earlier ones.  A reply
  // sent leaves `reply` empty for reuse.  `fd` is the client's connection,
  // -1 to read it from the reply's routing id when it is needed.
  void deliver(const std::string *key, Message &reply, int fd) {
    if (!peers_.empty()) {
      const std::string own = key != nullptr ? std::string() : key_of(reply[0]);
      const std::string &k = key != nullptr ? *key : own;
      auto found = peers_.find(k);
      if (found != peers_.end() && !found->second.replies.empty()) {
        keep(found->second, found->second.replies, std::move(reply));
        reply.clear();
        enforce_budget();
        return;
      }
    }
    switch (offer(key, reply)) {
      case Sent::kAll:
        reply.clear();
        return;
      case Sent::kFull: {
        // Nothing of the reply was taken: its routing id names the client.
        Peer &peer = peers_[key != nullptr ? *key : key_of(reply[0])];
        if (fd < 0) fd = zmq_msg_get(reply[0].handle(), ZMQ_SRCFD);
        if (fd >= 0) peer.fd = fd;
        peer.eager = true;
        peer.retry_ms = kFirstRetryMs;
        peer.next_retry = Clock::now() + std::chrono::milliseconds(kMaxRetryMs);
        wants_room_ = true;
        keep(peer, peer.replies, std::move(reply));
        reply.clear();
        enforce_budget();
        return;
      }
      case Sent::kGone:
        if (!peers_.empty()) forget(key != nullptr ? *key : key_of(reply[0]));
        reply.clear();
        return;
      case Sent::kStopped:
        stopped_ = true;
        return;
    }
  }

  void keep(Peer &peer, std::deque<Message> &queue, Message &&message) {
    const std::size_t bytes = bytes_of(message);
    queue.push_back(std::move(message));
    peer.bytes += bytes;
    held_ += bytes;
  }

  // Sends the kept replies of a client that ZeroMQ can take now, then
  // answers its waiting requests while nothing else holds them back.
  // Returns how many replies went out.
  int progress(const std::string &key) {
    int sent_count = 0;
    for (;;) {
      auto found = peers_.find(key);
      if (found == peers_.end()) return sent_count;
      Peer &peer = found->second;
      while (!peer.replies.empty()) {
        Message &reply = peer.replies.front();
        const std::size_t bytes = bytes_of(reply);
        const Sent sent = offer(&key, reply);
        if (sent == Sent::kFull) return sent_count;
        if (sent == Sent::kStopped) {
          stopped_ = true;
          return sent_count;
        }
        if (sent == Sent::kGone) {
          forget(key);
          return sent_count;
        }
        peer.replies.pop_front();
        peer.bytes -= bytes;
        held_ -= bytes;
        ++sent_count;
      }
      if (peer.requests.empty() || peer.in_work >= kMaxRequestsInWork) {
        if (idle(peer)) peers_.erase(found);
        return sent_count;
      }
      Message request = std::move(peer.requests.front());
      peer.requests.pop_front();
      const std::size_t bytes = bytes_of(request);
      peer.bytes -= bytes;
      held_ -= bytes;
      take(&key, request);
      if (stopped_) return sent_count;
    }
  }

  // Offers kept replies: those of eager clients when the ROUTER has room,
  // any client's when its time has come (an eager client's too, so that a
  // client gone meanwhile is found even when no room ever comes).  Then
  // decides what the next wait watches.  True when a reply went out.
  bool retry_kept(bool out_ready) {
    due_.clear();
    Clock::time_point now{};
    for (const auto &[key, peer] : peers_) {
      if (peer.replies.empty()) continue;
      if (now == Clock::time_point{}) now = Clock::now();
      if ((peer.eager && out_ready) || peer.next_retry <= now) due_.push_back(key);
    }
    bool moved = false;
    for (const std::string &key : due_) {
      const int sent = progress(key);
      if (stopped_) return true;
      moved |= sent > 0;
      auto found = peers_.find(key);
      if (found == peers_.end() || found->second.replies.empty()) continue;
      Peer &peer = found->second;
      if (sent > 0) {
        peer.eager = true;
        peer.retry_ms = kFirstRetryMs;
        peer.next_retry = now + std::chrono::milliseconds(kMaxRetryMs);
      } else {
        // The room was another client's: this one waits its turn.
        peer.retry_ms = peer.eager ? kFirstRetryMs : std::min(peer.retry_ms * 2, kMaxRetryMs);
        peer.eager = false;
        peer.next_retry = now + std::chrono::milliseconds(peer.retry_ms);
      }
    }
    wants_room_ = false;
    waiting_ = false;
    for (const auto &[key, peer] : peers_) {
      if (peer.replies.empty()) continue;
      wants_room_ |= peer.eager;
      if (!waiting_ || peer.next_retry < earliest_retry_) earliest_retry_ = peer.next_retry;
      waiting_ = true;
    }
    return moved;
  }

  int poll_timeout_ms() {
    // The next call's duration starts when the wait ends.
    clock_ = Clock::time_point{};
    if (!waiting_) return kIdlePollMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(earliest_retry_ - Clock::now());
    // Rounded up, so that the wait never ends before the retry is due.
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 1, kMaxRetryMs));
  }

  void enforce_budget() {
    while (held_ > settings_.budget_bytes && !peers_.empty()) {
      auto largest = std::max_element(
          peers_.begin(), peers_.end(),
          [](const auto &a, const auto &b) { return a.second.bytes < b.second.bytes; });
      if (largest->second.bytes == 0) return;
      disconnect(largest->first);
    }
  }

  // Drops a client that holds too much: its connection is shut down, so
  // that ZeroMQ frees what it queued for it too.
  void disconnect(const std::string &key) {
    auto found = peers_.find(key);
    if (found == peers_.end()) return;
    if (found->second.fd >= 0) shutdown(found->second.fd, SHUT_RDWR);
    forget(key);
  }

  void forget(const std::string &key) {
    auto found = peers_.find(key);
    if (found == peers_.end()) return;
    held_ -= found->second.bytes;
    peers_.erase(found);
  }

  zmq::socket_t &router_;
  zmq::socket_t *workers_;
  const ProcedureTable &procedures_;
  const FrontSettings settings_;
  ServeGate &gate_;
  CallContext context_;
  // The message being read and the replies of a pass, reused from call to
  // call so that their frame lists are not allocated each time.
  Message message_;
  std::vector<Message> outbox_;
  std::size_t outbox_size_ = 0;
  std::size_t outbox_bytes_ = 0;
  // When the current call began: the end of the previous one in a pass,
  // read afresh after a wait.
  Clock::time_point clock_{};
  std::unordered_map<std::string, Peer> peers_;
  LargeReplies large_;
  std::vector<std::string> due_;
  std::size_t held_ = 0;
  bool wants_room_ = false;  // an eager client has replies kept
  bool waiting_ = false;     // a timed offer is due at earliest_retry_
  bool stopped_ = false;
  Clock::time_point earliest_retry_;
};

}  // namespace

void serve_front(zmq::socket_t &router, zmq::socket_t *workers, const ProcedureTable &procedures,
                 const FrontSettings &settings, ServeGate &gate) {
  Front front(router, workers, procedures, settings, gate);
  front.run();
  // Ends the monitor while the context still works (connection_guard.hpp).
  zmq_socket_monitor(router.handle(), nullptr, 0);
}

}  // namespace varstore::rpc
