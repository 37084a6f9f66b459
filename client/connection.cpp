#include "connection.hpp"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "context.hpp"
#include "platform/key_file.h"
#include "varstore/client.h"

namespace varstore::client {

namespace {

constexpr int kMonitoredEvents =
    ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
    ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

std::atomic<unsigned long> monitor_counter{0};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void close_socket(void *&socket) {
  if (socket == nullptr) return;
  int linger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
  zmq_close(socket);
  socket = nullptr;
}

}  // namespace

Connection::Connection(std::string endpoint, int timeout_ms, CurveSettings curve)
    : endpoint_(std::move(endpoint)), timeout_ms_(timeout_ms), curve_(std::move(curve)) {
  context_ = acquire_context();
}

Connection::~Connection() {
  close_sockets();
  if (context_ != nullptr) release_context();
  platform::wipe(curve_.client_secret);
}

int Connection::fail(int code, std::string message) {
  error_ = std::move(message);
  close_sockets();
  return code;
}

int Connection::check() {
  const int rc = open_sockets();
  return rc;
}

int Connection::open_sockets() {
  if (context_ == nullptr) return fail(VARC_ERR_SYSTEM, "cannot make a ZeroMQ context");
  socket_ = zmq_socket(context_, ZMQ_REQ);
  if (socket_ == nullptr) {
    return fail(VARC_ERR_SYSTEM, std::string("cannot make a socket: ") + zmq_strerror(errno));
  }
  const int one = 1;
  const int zero = 0;
  zmq_setsockopt(socket_, ZMQ_IMMEDIATE, &one, sizeof(one));
  zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof(zero));
  zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &common::kMaxReplyFrameSize,
                 sizeof(common::kMaxReplyFrameSize));
  // ZeroMQ connects to an IPv6 address only when told that it may.
  if (endpoint_.rfind("tcp://[", 0) == 0) zmq_setsockopt(socket_, ZMQ_IPV6, &one, sizeof(one));
  if (curve_.enabled &&
      (zmq_setsockopt(socket_, ZMQ_CURVE_SERVERKEY, curve_.server_public.c_str(), 41) != 0 ||
       zmq_setsockopt(socket_, ZMQ_CURVE_PUBLICKEY, curve_.client_public.c_str(), 41) != 0 ||
       zmq_setsockopt(socket_, ZMQ_CURVE_SECRETKEY, curve_.client_secret.c_str(), 41) != 0)) {
    return fail(VARC_ERR_KEY, std::string("CURVE keys not taken: ") + zmq_strerror(errno));
  }

  const std::string address =
      "inproc://varstore-client-monitor-" + std::to_string(monitor_counter.fetch_add(1));
  if (zmq_socket_monitor(socket_, address.c_str(), kMonitoredEvents) != 0) {
    return fail(VARC_ERR_SYSTEM, std::string("cannot monitor a socket: ") + zmq_strerror(errno));
  }
  monitor_ = zmq_socket(context_, ZMQ_PAIR);
  if (monitor_ == nullptr) {
    return fail(VARC_ERR_SYSTEM, std::string("cannot make a socket: ") + zmq_strerror(errno));
  }
  zmq_setsockopt(monitor_, ZMQ_LINGER, &zero, sizeof(zero));
  if (zmq_connect(monitor_, address.c_str()) != 0) {
    return fail(VARC_ERR_SYSTEM, std::string("cannot monitor a socket: ") + zmq_strerror(errno));
  }
  if (zmq_connect(socket_, endpoint_.c_str()) != 0) {
    return fail(VARC_ERR_ENDPOINT,
                "endpoint " + endpoint_ + " is not usable: " + zmq_strerror(errno));
  }
  ready_ = false;
  return VAR_OK;
}

void Connection::close_sockets() {
  if (socket_ != nullptr && monitor_ != nullptr) zmq_socket_monitor(socket_, nullptr, 0);
  close_socket(monitor_);
  close_socket(socket_);
  ready_ = false;
}

Connection::Event Connection::drain_monitor(Event failure_kind) {
  Event first = Event::kNone;
  for (;;) {
    zmq_msg_t head;
    zmq_msg_init(&head);
    if (zmq_msg_recv(&head, monitor_, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&head);
      break;
    }
    std::uint16_t id = 0;
    if (zmq_msg_size(&head) >= sizeof(id)) std::memcpy(&id, zmq_msg_data(&head), sizeof(id));
    const bool more = zmq_msg_more(&head) != 0;
    zmq_msg_close(&head);
    if (more) {  // the second frame names the peer address
      zmq_msg_t address;
      zmq_msg_init(&address);
      zmq_msg_recv(&address, monitor_, ZMQ_DONTWAIT);
      zmq_msg_close(&address);
    }

    Event event = Event::kNone;
    switch (id) {
      case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        ready_ = true;
        break;
      case ZMQ_EVENT_DISCONNECTED:
        ready_ = false;
        event = Event::kDisconnected;
        break;
      case ZMQ_EVENT_CONNECT_RETRIED:
        event = Event::kRefused;
        break;
      case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        event = Event::kHandshakeFailed;
        break;
      default:
        break;
    }
    // While connecting, a lost connection is followed by a retry, which
    // tells more; once the request is out, a lost connection is the news.
    const bool counts = failure_kind == Event::kDisconnected
                            ? event != Event::kNone
                            : event == Event::kRefused || event == Event::kHandshakeFailed;
    if (first == Event::kNone && counts) first = event;
  }
  return first;
}

int Connection::wait_until_writable(long long deadline_ms) {
  for (;;) {
    switch (drain_monitor(Event::kRefused)) {
      case Event::kRefused:
        return fail(VARC_ERR_REFUSED, "no server listens at " + endpoint_);
      case Event::kHandshakeFailed:
        return fail(VARC_ERR_HANDSHAKE,
                    "the server at " + endpoint_ + " refused the connection" +
                        (curve_.enabled ? " (CURVE keys wrong or not let in)"
                                        : " (it may require CURVE: give its public key)"));
      default:
        break;
    }
    int events = 0;
    size_t size = sizeof(events);
    if (zmq_getsockopt(socket_, ZMQ_EVENTS, &events, &size) != 0) {
      return fail(VARC_ERR_SYSTEM, std::string("socket failure: ") + zmq_strerror(errno));
    }
    if ((events & ZMQ_POLLOUT) != 0) return VAR_OK;
    const long long left = deadline_ms - now_ms();
    if (left <= 0) {
      return fail(VARC_ERR_TIMEOUT, "no connection to " + endpoint_ + " within " +
                                        std::to_string(timeout_ms_) + " ms");
    }
    zmq_pollitem_t items[] = {{socket_, 0, ZMQ_POLLOUT, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 2, left) < 0 && errno != EINTR) {
      return fail(VARC_ERR_SYSTEM, std::string("poll failure: ") + zmq_strerror(errno));
    }
  }
}

int Connection::send(const Frames &request) {
  for (std::size_t i = 0; i < request.size(); ++i) {
    const int flags = (i + 1 < request.size() ? ZMQ_SNDMORE : 0) | ZMQ_DONTWAIT;
    if (zmq_send(socket_, request[i].data(), request[i].size(), flags) < 0) {
      if (i == 0 && errno == EAGAIN) return VARC_ERR_TIMEOUT;  // not writable after all
      return fail(VARC_ERR_SYSTEM, std::string("cannot send: ") + zmq_strerror(errno));
    }
  }
  return VAR_OK;
}

int Connection::receive(Frames &reply, long long deadline_ms) {
  for (;;) {
    zmq_pollitem_t items[] = {{socket_, 0, ZMQ_POLLIN, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
    const long long left = std::max(0LL, deadline_ms - now_ms());
    if (zmq_poll(items, 2, left) < 0 && errno != EINTR) {
      return fail(VARC_ERR_SYSTEM, std::string("poll failure: ") + zmq_strerror(errno));
    }
    if ((items[0].revents & ZMQ_POLLIN) != 0) {
      reply.clear();
      for (bool more = true; more;) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, socket_, ZMQ_DONTWAIT) < 0) {
          zmq_msg_close(&frame);
          return fail(VARC_ERR_SYSTEM, std::string("cannot receive: ") + zmq_strerror(errno));
        }
        reply.emplace_back(static_cast<const char *>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        more = zmq_msg_more(&frame) != 0;
        zmq_msg_close(&frame);
      }
      return VAR_OK;
    }
    if ((items[1].revents & ZMQ_POLLIN) != 0 &&
        drain_monitor(Event::kDisconnected) != Event::kNone) {
      return fail(VARC_ERR_LOST, "the connection to " + endpoint_ + " broke before the reply came");
    }
    if (now_ms() >= deadline_ms) {
      return fail(VARC_ERR_TIMEOUT,
                  "no reply from " + endpoint_ + " within " + std::to_string(timeout_ms_) + " ms");
    }
  }
}

int Connection::call(const Frames &request, Frames &reply) {
  error_.clear();
  const long long deadline = now_ms() + timeout_ms_;
  if (socket_ != nullptr) {
    // A connection that is not known to be up is made afresh, so that old
    // news of the monitor cannot answer for the server as it is now.
    drain_monitor(Event::kRefused);
    if (!ready_) close_sockets();
  }
  if (socket_ == nullptr) {
    const int rc = open_sockets();
    if (rc != VAR_OK) return rc;
  }
  for (;;) {
    int rc = wait_until_writable(deadline);
    if (rc != VAR_OK) return rc;
    rc = send(request);
    if (rc == VAR_OK) break;
    if (rc != VARC_ERR_TIMEOUT) return rc;
  }
  const int rc = receive(reply, deadline);
  if (rc == VAR_OK) ready_ = true;
  return rc;
}

}  // namespace varstore::client
