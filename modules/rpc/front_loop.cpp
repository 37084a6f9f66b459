#include "front_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_context.h"

namespace varstore::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// A client whose queue is full is tried again after 1 ms, then after twice
// as long each time nothing moved, up to this.
// A client's kept replies are offered again after kFirstRetryUs, then after
// twice as long each time ZeroMQ still refuses, up to kMaxRetryUs.  A client
// that reads is offered the next replies within microseconds (the loop polls
// without waiting while a retry is less than a millisecond away), one that
// does not read costs a few polls and then one every quarter second.
constexpr int kFirstRetryUs = 20;
constexpr int kMaxRetryUs = 256000;
constexpr int kMaxRetryMs = kMaxRetryUs / 1000;
// What a frame costs beyond its bytes (the message object and allocation).
constexpr std::size_t kFrameOverhead = 64;
// How often an idle front looks at the gate, which tells it to stop.
constexpr int kIdlePollMs = 100;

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

  void run() {
    Message message;
    for (;;) {
      if (!gate_.pass()) return;
      zmq_pollitem_t items[2] = {
          {router_.handle(), 0, ZMQ_POLLIN, 0},
          {workers_ != nullptr ? workers_->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
      if (zmq_poll(items, workers_ != nullptr ? 2 : 1, poll_timeout_ms()) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (workers_ != nullptr && (items[1].revents & ZMQ_POLLIN) != 0) {
        if (!receive_message(*workers_, message)) return;
        if (!message.empty()) on_reply(std::move(message));
      }
      if ((items[0].revents & ZMQ_POLLIN) != 0) {
        if (!receive_message(router_, message)) return;
        if (!message.empty()) on_request(std::move(message));
      }
      if (!retry_due()) return;
    }
  }

 private:
  struct Peer {
    std::deque<Message> replies;   // not yet taken by ZeroMQ, in order
    std::deque<Message> requests;  // waiting for the replies to go
    int in_work = 0;
    int fd = -1;
    std::size_t bytes = 0;
    int retry_us = kFirstRetryUs;
    Clock::time_point next_retry;
  };

  bool busy(const Peer &peer) const {
    return !peer.replies.empty() || !peer.requests.empty() || peer.in_work >= kMaxRequestsInWork;
  }

  bool idle(const Peer &peer) const {
    return peer.replies.empty() && peer.requests.empty() && peer.in_work == 0;
  }

  void on_request(Message &&request) {
    const std::string key = key_of(request[0]);
    auto found = peers_.find(key);
    if (found == peers_.end() || !busy(found->second)) {
      take(key, std::move(request));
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

  // Answers a request (inline or through a worker) now.
  void take(const std::string &key, Message &&request) {
    if (workers_ != nullptr) {
      Peer &peer = peers_[key];
      peer.fd = zmq_msg_get(request[0].handle(), ZMQ_SRCFD);
      ++peer.in_work;
      if (!send_blocking(*workers_, request)) --peer.in_work;
      return;
    }
    Message reply;
    const int fd = zmq_msg_get(request[0].handle(), ZMQ_SRCFD);
    answer_request(request, procedures_, settings_.limits, context_, reply);
    deliver(key, std::move(reply), fd);
  }

  void on_reply(Message &&reply) {
    const std::string key = key_of(reply[0]);
    auto found = peers_.find(key);
    if (found == peers_.end()) {
      deliver(key, std::move(reply), -1);
      return;
    }
    --found->second.in_work;
    deliver(key, std::move(reply), found->second.fd);
    progress(key);
  }

  // Sends a reply, or keeps it behind the client's earlier ones.
  void deliver(const std::string &key, Message &&reply, int fd) {
    auto found = peers_.find(key);
    if (found != peers_.end() && !found->second.replies.empty()) {
      keep(found->second, found->second.replies, std::move(reply));
      enforce_budget();
      return;
    }
    switch (send_message(router_, reply)) {
      case Sent::kAll:
        return;
      case Sent::kFull: {
        Peer &peer = peers_[key];
        if (fd >= 0) peer.fd = fd;
        peer.retry_us = kFirstRetryUs;
        peer.next_retry = Clock::now() + std::chrono::microseconds(kFirstRetryUs);
        keep(peer, peer.replies, std::move(reply));
        enforce_budget();
        return;
      }
      case Sent::kGone:
        forget(key);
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
  void progress(const std::string &key) {
    for (;;) {
      auto found = peers_.find(key);
      if (found == peers_.end()) return;
      Peer &peer = found->second;
      while (!peer.replies.empty()) {
        Message &reply = peer.replies.front();
        const std::size_t bytes = bytes_of(reply);
        const Sent sent = send_message(router_, reply);
        if (sent == Sent::kFull) return;
        if (sent == Sent::kStopped) {
          stopped_ = true;
          return;
        }
        if (sent == Sent::kGone) {
          forget(key);
          return;
        }
        peer.replies.pop_front();
        peer.bytes -= bytes;
        held_ -= bytes;
        peer.retry_us = kFirstRetryUs;
      }
      if (peer.requests.empty() || peer.in_work >= kMaxRequestsInWork) {
        if (idle(peer)) peers_.erase(found);
        return;
      }
      Message request = std::move(peer.requests.front());
      peer.requests.pop_front();
      const std::size_t bytes = bytes_of(request);
      peer.bytes -= bytes;
      held_ -= bytes;
      take(key, std::move(request));
    }
  }

  int poll_timeout_ms() const {
    if (!waiting_) return kIdlePollMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(earliest_retry_ - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kMaxRetryMs));
  }

  // Tries the clients whose retry is due; false once the context stopped.
  bool retry_due() {
    const Clock::time_point now = Clock::now();
    due_.clear();
    for (const auto &[key, peer] : peers_) {
      if (!peer.replies.empty() && peer.next_retry <= now) due_.push_back(key);
    }
    for (const std::string &key : due_) {
      progress(key);
      auto found = peers_.find(key);
      if (found != peers_.end() && !found->second.replies.empty()) {
        Peer &peer = found->second;
        peer.retry_us = std::min(peer.retry_us * 2, kMaxRetryUs);
        peer.next_retry = now + std::chrono::microseconds(peer.retry_us);
      }
    }
    waiting_ = false;
    for (const auto &[key, peer] : peers_) {
      if (peer.replies.empty()) continue;
      if (!waiting_ || peer.next_retry < earliest_retry_) earliest_retry_ = peer.next_retry;
      waiting_ = true;
    }
    return !stopped_;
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
  std::unordered_map<std::string, Peer> peers_;
  std::vector<std::string> due_;
  std::size_t held_ = 0;
  bool waiting_ = false;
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
