#include "transport/events_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/event_format.h"
#include "transport/connection_guard.h"
#include "varstore/varstore.h"

namespace varstore::rpc {

namespace {

// Messages queued in ZeroMQ per peer (each at most one batch of about
// 16 KiB); beyond, the engine keeps the changes itself, one per variable.
constexpr int kMessagesQueuedPerSubscriber = 32;
// No subscriber request has a frame larger than about 40 bytes; the limit
// leaves room for the CURVE handshake, whose commands count against it.
constexpr std::int64_t kMaxRequestFrame = 4096;
constexpr int kRequestsPerPass = 256;
// The routing id, the type, the parameters and the patterns.
constexpr std::size_t kMaxRequestFrames = 3 + events::kMaxPatterns;
constexpr std::size_t kMaxTombstones = 1024;
constexpr std::int64_t kTombstoneLifeNs = 600'000'000'000;
// What a message in ZeroMQ's hands costs beyond its payload.
constexpr std::int64_t kMessageOverhead = 256;
constexpr const char *kEventsMonitorEndpoint = "inproc://varstore-events-monitor";

std::string_view view(const zmq::message_t &m) {
  return {static_cast<const char *>(m.data()), m.size()};
}

std::size_t queued_bytes(const std::atomic<std::int64_t> &in_zmq) {
  return static_cast<std::size_t>(
      std::max<std::int64_t>(in_zmq.load(std::memory_order_acquire), 0));
}

// The peer's key for the cap per peer: its address when it connects over
// tcp from beyond loopback; "" (no cap) for local peers.
std::string remote_peer(int fd) {
  if (fd < 0) return {};
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return {};
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127) return {};
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  } else {
    return {};
  }
  return std::string("address ") + text;
}

}  // namespace

// One peer's sink: its messages go to ZeroMQ under its routing id.
class EventsPort::PeerSink : public Sink {
 public:
  PeerSink(EventsPort &port, RoutingId id, int fd) : port_(port), id_(std::move(id)), fd_(fd) {}
  ~PeerSink() override { port_.forget(id_, fd_); }

  Sent send(std::string_view type, std::uint64_t run_id, const std::string *payload) override {
    const int rc = port_.send(id_, type, run_id, payload, &in_zmq_);
    return rc == 0 ? Sent::kOk : rc == EAGAIN ? Sent::kFull : Sent::kGone;
  }
  std::size_t held() const override { return queued_bytes(*in_zmq_); }
  void last_word(std::string_view type, std::uint64_t, std::int64_t now_ns) override {
    // "dropped" waits until the peer reads again (ZeroMQ's queue for it is
    // full, as a rule); no other last word comes to a peer.
    if (type == events::kDropped) port_.bury(id_, in_zmq_, fd_, now_ns);
  }
  bool ends_at_stop() const override { return false; }
  bool wants_heartbeat() const override { return true; }

  const RoutingId &id() const { return id_; }

 private:
  EventsPort &port_;
  RoutingId id_;
  int fd_;
  Counter in_zmq_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

zmq::socket_t EventsPort::prepare(zmq::context_t &context, zmq::socket_t &socket) {
  socket.set(zmq::sockopt::maxmsgsize, kMaxRequestFrame);
  socket.set(zmq::sockopt::sndhwm, kMessagesQueuedPerSubscriber);
  socket.set(zmq::sockopt::router_mandatory, 1);
  // Watched from before the bind, so that no disconnect is missed.
  if (zmq_socket_monitor(socket.handle(), kEventsMonitorEndpoint, ZMQ_EVENT_DISCONNECTED) != 0) {
    throw zmq::error_t();
  }
  zmq::socket_t monitor(context, zmq::socket_type::pair);
  monitor.set(zmq::sockopt::linger, 0);
  monitor.connect(kEventsMonitorEndpoint);
  return monitor;
}

EventsPort::EventsPort(zmq::socket_t socket, zmq::socket_t monitor, StreamEngine &engine)
    : socket_(std::move(socket)), monitor_(std::move(monitor)), engine_(engine) {
  fd_ = socket_.get(zmq::sockopt::fd);
  monitor_fd_ = monitor_.get(zmq::sockopt::fd);
  engine_.attach(this);
}

EventsPort::~EventsPort() {
  engine_.detach(this);
  // The monitor ends while the context still works (connection_guard.h).
  zmq_socket_monitor(socket_.handle(), nullptr, 0);
  monitor_.close();
  socket_.close();
}

std::vector<std::int64_t> EventsPort::handles() const {
  std::vector<std::int64_t> out;
  for (const auto &[id, handle] : peers_) out.push_back(handle);
  return out;
}

int EventsPort::fds(int *out, int most) const {
  int n = 0;
  if (n < most) out[n++] = fd_;
  if (n < most) out[n++] = monitor_fd_;
  return n;
}

bool EventsPort::input_waiting() {
  return (socket_.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0 ||
         (monitor_.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
}

void EventsPort::read_disconnects(std::int64_t now_ns) {
  while ((monitor_.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
    std::uint16_t event = 0;
    std::int32_t fd = -1;
    if (!receive_monitor_event(monitor_, event, fd)) return;
    if (event != ZMQ_EVENT_DISCONNECTED || fd < 0) continue;
    // The descriptor is free for reuse from now on: nothing of that
    // connection may keep it.
    for (auto t = dropped_.begin(); t != dropped_.end();) {
      t = t->fd == fd ? dropped_.erase(t) : t + 1;
    }
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) continue;
    const auto peer = peers_.find(found->second);
    by_fd_.erase(found);
    if (peer != peers_.end()) engine_.close_on_thread(peer->second, now_ns);
  }
}

bool EventsPort::read_requests(std::int64_t now_ns) {
  read_disconnects(now_ns);
  bool any = false;
  std::vector<zmq::message_t> frames;
  try {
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
  } catch (const zmq::error_t &) {
    // The context is ending: the server is stopping.
  }
  return any;
}

void EventsPort::handle_request(const std::vector<zmq::message_t> &frames, std::int64_t now_ns) {
  if (frames.empty()) return;
  const RoutingId id(view(frames[0]));
  if (frames.size() < 2) return;  // a routing id alone
  const std::string_view type = view(frames[1]);
  if (type == events::kSubscribe) {
    subscribe(id, zmq_msg_get(frames[0].handle(), ZMQ_SRCFD), frames, now_ns);
  } else if (type == events::kPing) {
    const auto found = peers_.find(id);
    const bool known = found != peers_.end() && engine_.keeps(found->second);
    send(id, known ? events::kAlive : events::kUnknown, 0, nullptr);
  } else if (type == events::kBye) {
    const auto found = peers_.find(id);
    if (found != peers_.end()) engine_.close_on_thread(found->second, now_ns);
  } else {
    const std::string payload =
        events::error_payload(VAR_ERR_PARAM, "unknown request (subscribe, ping or bye)");
    send(id, events::kError, 0, &payload);
  }
}

void EventsPort::subscribe(const RoutingId &id, int fd, const std::vector<zmq::message_t> &frames,
                           std::int64_t now_ns) {
  // A subscribe on a connection that has a subscription replaces it.
  const auto found = peers_.find(id);
  if (found != peers_.end()) engine_.close_on_thread(found->second, now_ns);
  for (auto t = dropped_.begin(); t != dropped_.end();) {
    t = t->id == id ? dropped_.erase(t) : t + 1;
  }
  if (frames.size() > kMaxRequestFrames) {
    const std::string payload = events::error_payload(VAR_ERR_PARAM, "more than 1024 patterns");
    send(id, events::kError, 0, &payload);
    return;
  }
  std::vector<std::string_view> request;
  for (std::size_t i = 2; i < frames.size(); ++i) request.push_back(view(frames[i]));
  const std::string peer = remote_peer(fd);
  const std::int64_t handle =
      engine_.open_on_thread(request, std::make_unique<PeerSink>(*this, id, fd), peer,
                             !peer.empty(), engine_.new_handle(), now_ns);
  if (handle > 0) {
    peers_[id] = handle;
    if (fd >= 0) by_fd_[fd] = id;
  }
}

void EventsPort::forget(const RoutingId &id, int fd) {
  peers_.erase(id);
  const auto found = by_fd_.find(fd);
  if (found != by_fd_.end() && found->second == id) by_fd_.erase(found);
}

void EventsPort::bury(const RoutingId &id, const Counter &in_zmq, int fd, std::int64_t now_ns) {
  if (dropped_.size() >= kMaxTombstones) dropped_.pop_front();
  dropped_.push_back({id, now_ns, in_zmq, fd});
}

std::size_t EventsPort::held_by_dropped(std::size_t &most) {
  std::size_t total = 0;
  most = 0;
  for (const Tombstone &t : dropped_) {
    const std::size_t bytes = queued_bytes(*t.in_zmq);
    total += bytes;
    most = std::max(most, bytes);
  }
  return total;
}

bool EventsPort::shed_dropped() {
  auto largest = dropped_.end();
  std::size_t most = 0;
  for (auto t = dropped_.begin(); t != dropped_.end(); ++t) {
    const std::size_t bytes = queued_bytes(*t->in_zmq);
    if (bytes > most) {
      most = bytes;
      largest = t;
    }
  }
  if (largest == dropped_.end()) return false;
  // Its connection is shut, which frees what ZeroMQ holds (a subscriber
  // subscribes again after a reconnect, as after "dropped").  Its messages
  // are still in ZeroMQ's hands, so the descriptor is still its
  // connection's.
  if (largest->fd >= 0) shutdown(largest->fd, SHUT_RDWR);
  dropped_.erase(largest);
  return true;
}

void EventsPort::housekeeping(std::int64_t now_ns) {
  for (auto t = dropped_.begin(); t != dropped_.end();) {
    const int rc = now_ns - t->since_ns > kTombstoneLifeNs
                       ? EHOSTUNREACH
                       : send(t->id, events::kDropped, 0, nullptr);
    t = rc == EAGAIN ? t + 1 : dropped_.erase(t);
  }
}

namespace {

// A payload in ZeroMQ's hands, counted against its subscriber until ZeroMQ
// frees it; the bytes follow the header in the same block.
struct SentPayload {
  std::shared_ptr<std::atomic<std::int64_t>> counter;
  std::int64_t bytes;
};

}  // namespace

void EventsPort::release_sent(void *, void *hint) {
  auto *sent = static_cast<SentPayload *>(hint);
  sent->counter->fetch_sub(sent->bytes, std::memory_order_release);
  sent->~SentPayload();
  std::free(hint);
}

int EventsPort::send(const RoutingId &id, std::string_view type, std::uint64_t run_id,
                     const std::string *payload, const Counter *counter) {
  void *s = socket_.handle();
  if (zmq_send(s, id.data(), id.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE) < 0) {
    const int e = zmq_errno();
    if (e == ETERM) return EHOSTUNREACH;
    return e == EAGAIN ? EAGAIN : EHOSTUNREACH;
  }
  unsigned char run[8];
  events::put_le(run, run_id);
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
  if (zmq_msg_init_data(&message, data, payload->size(), &EventsPort::release_sent, sent) != 0) {
    release_sent(data, sent);
    zmq_send(s, payload->data(), payload->size(), ZMQ_DONTWAIT);
    return 0;
  }
  if (zmq_msg_send(&message, s, ZMQ_DONTWAIT) < 0) zmq_msg_close(&message);
  return 0;
}

}  // namespace varstore::rpc
