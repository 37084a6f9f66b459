/*
 * Carries batches of requests over a ZeroMQ DEALER socket while a second socket listens to its
 * monitor events. call_many drives everything: it gets a usable connection from prepare, then
 * loops over sending, taking replies, reading the monitor and polling until each request is
 * answered or the shared deadline passes. Failures go through fail, which keeps the reason and
 * closes both sockets. The ready_ flag links one call to the next: only a connection known to be
 * up is used again.
 */
#include "connection.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/local_frames.h"
#include "context.h"
#include "folder_guard.h"
#include "platform/key_file.h"
#include "varstore/client.h"

namespace varstore::client {

namespace {

// drain_monitor has a case for each of these; an event added here without one there is read and
// ignored.
constexpr int kMonitoredEvents =
    ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
    ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

// Numbers the monitor addresses. Inproc names must be unique within the context that all clients
// share, and clients may open on different threads, hence the atomic.
std::atomic<unsigned long> monitor_counter{0};

}  // namespace

Connection::Connection(std::string endpoint, int timeout_ms, CurveSettings curve)
    : Transport(std::move(endpoint), timeout_ms), curve_(std::move(curve)) {
  // A null context is not reported here; open_sockets turns it into an error.
  context_ = acquire_context();
}

// The sockets go first, because ending a ZeroMQ context waits until its sockets are closed. The
// secret key is kept until now since each reopening needs it.
Connection::~Connection() {
  close_sockets();
  if (context_ != nullptr) release_context();
  varstore::platform::wipe(curve_.client_secret);
}

// Callers build the message before the sockets close, so the errno in it is that of the failed
// call.
int Connection::fail(int code, std::string message) {
  error_ = std::move(message);
  close_sockets();
  return code;
}

// VAR_OK does not mean that a server is there, as ZeroMQ connects in the background. The sockets
// stay open, and the first call uses them if the handshake is done by then.
int Connection::check() {
  const int rc = open_sockets();
  return rc;
}

// Expects both sockets to be null. A failure part way through closes whatever was already made, so
// the outcome is either both sockets or none.
int Connection::open_sockets() {
  if (context_ == nullptr) return fail(VARC_ERR_SYSTEM, "cannot make a ZeroMQ context");
  std::string reason;
  // Tested before a socket exists, so that a refused folder is never connected to.
  if (check_guarded_folder(guarded_folder_, endpoint_, reason) != VAR_OK) {
    return fail(VARC_ERR_NOT_PRIVATE, std::move(reason));
  }
  socket_ = zmq_socket(context_, ZMQ_DEALER);
  if (socket_ == nullptr) {
    return fail(VARC_ERR_SYSTEM, std::string("cannot make a socket: ") + zmq_strerror(errno));
  }
  const int one = 1;
  const int zero = 0;
  // With ZMQ_IMMEDIATE a message is queued only for a completed connection. Until then send gets
  // EAGAIN, and call_many can tell "not connected" from "sent but not answered".
  zmq_setsockopt(socket_, ZMQ_IMMEDIATE, &one, sizeof(one));
  // Linger 0 drops unsent requests on close, so neither closing nor ending the context waits for a
  // dead server.
  zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof(zero));
  // ZeroMQ drops a peer that sends a larger frame, which then shows up here as a lost connection.
  zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &common::kMaxReplyFrameSize,
                 sizeof(common::kMaxReplyFrameSize));
  // ZeroMQ connects to an IPv6 address only when told that it may.
  if (endpoint_.rfind("tcp://[", 0) == 0) zmq_setsockopt(socket_, ZMQ_IPV6, &one, sizeof(one));
  // The length 41 is the 40 z85 characters and the closing NUL, so each key string must be exactly
  // 40 long.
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
  // Connecting comes last, so that the monitor is in place before the first event. It fails for an
  // endpoint ZeroMQ cannot use, not for an absent server.
  if (zmq_connect(socket_, endpoint_.c_str()) != 0) {
    return fail(VARC_ERR_ENDPOINT,
                "endpoint " + endpoint_ + " is not usable: " + zmq_strerror(errno));
  }
  ready_ = false;
  return VAR_OK;
}

void Connection::close_sockets() {
  // Monitoring is stopped while socket_ is still open. Null sockets are passed over, so closing
  // twice or after a partial open does no harm.
  if (socket_ != nullptr && monitor_ != nullptr) zmq_socket_monitor(socket_, nullptr, 0);
  close_socket(monitor_);
  close_socket(socket_);
  ready_ = false;
}

// Returns the first event that counts, while ready_ follows the last one read. Take a finished
// handshake and then a disconnect: ready_ ends up false, and the result is kDisconnected if
// failure_kind is kDisconnected, else kNone. Needs an open monitor_.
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
    // The event number is the first 16 bits of the frame, copied out because the data need not be
    // aligned. A shorter frame leaves 0, which matches no case.
    if (zmq_msg_size(&head) >= sizeof(id)) std::memcpy(&id, zmq_msg_data(&head), sizeof(id));
    const bool more = zmq_msg_more(&head) != 0;
    zmq_msg_close(&head);
    if (more) {  // the second frame names the peer address
      zmq_msg_t address;
      zmq_msg_init(&address);
      // Left unread, this frame would be taken for the head of the next event.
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
    // The loop goes on after the first hit, so that leftover events do not turn up in a later
    // call.
    if (first == Event::kNone && counts) first = event;
  }
  return first;
}

// On VAR_OK both sockets are open, though perhaps not yet connected.
int Connection::prepare() {
  if (socket_ != nullptr) {
    // A connection that is not known to be up is made afresh, so that old
    // news of the monitor cannot answer for the server as it is now.
    drain_monitor(Event::kRefused);
    if (!ready_) close_sockets();
  }
  // A connection made while the folder was missing may have reached a
  // folder that someone made since.
  std::string reason;
  // Only a kept connection needs this check; open_sockets makes its own for a new one.
  if (socket_ != nullptr && check_guarded_folder(guarded_folder_, endpoint_, reason) != VAR_OK) {
    return fail(VARC_ERR_NOT_PRIVATE, std::move(reason));
  }
  return socket_ == nullptr ? open_sockets() : VAR_OK;
}

// Sends the packed frames of one request as one multipart message. VARC_ERR_TIMEOUT can come only
// from the delimiter, when nothing has gone out, so the caller may try the same request again.
// Once the delimiter is taken, any failure closes the sockets, as half a message cannot be called
// back.
int Connection::send(std::string_view request) {
  // The empty delimiter first, as a REQ socket would put it.
  if (zmq_send(socket_, "", 0, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    if (errno == EAGAIN) return VARC_ERR_TIMEOUT;  // not connected, or the queue is full
    return fail(VARC_ERR_SYSTEM, std::string("cannot send: ") + zmq_strerror(errno));
  }
  const std::size_t frames = FrameCursor::count(request);
  FrameCursor cursor(request);
  std::string_view frame;
  for (std::size_t i = 0; cursor.next(frame); ++i) {
    // The last frame must go without ZMQ_SNDMORE to end the message: of 3 frames, 0 and 1 carry
    // the flag and 2 does not.
    const int flags = (i + 1 < frames ? ZMQ_SNDMORE : 0) | ZMQ_DONTWAIT;
    if (zmq_send(socket_, frame.data(), frame.size(), flags) < 0) {
      return fail(VARC_ERR_SYSTEM, std::string("cannot send: ") + zmq_strerror(errno));
    }
  }
  return VAR_OK;
}

// Never waits: VAR_OK may also mean that nothing new came, so the caller compares replies.size().
// The bound expected is the number of requests sent.
int Connection::take_replies(MessageList &replies, std::size_t expected) {
  while (replies.size() < expected) {
    // The frames after the delimiter, packed as every reply is.
    bool delimiter = true;
    // Set once the first frame is in. ZeroMQ delivers a multipart message whole, so EAGAIN is
    // normal before its first frame and an error after it.
    bool any = false;
    for (bool more = true; more;) {
      zmq_msg_t frame;
      zmq_msg_init(&frame);
      if (zmq_msg_recv(&frame, socket_, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&frame);
        if (errno == EAGAIN && !any) return VAR_OK;  // nothing more for now
        replies.drop_open();
        return fail(VARC_ERR_SYSTEM, std::string("cannot receive: ") + zmq_strerror(errno));
      }
      more = zmq_msg_more(&frame) != 0;
      // This view points into the frame and ends with zmq_msg_close, so the bytes are packed
      // before that.
      const std::string_view bytes(static_cast<const char *>(zmq_msg_data(&frame)),
                                   zmq_msg_size(&frame));
      if (!any && !bytes.empty()) delimiter = false;
      if (any) common::append_local_frame(replies.bytes(), bytes, more);
      any = true;
      zmq_msg_close(&frame);
    }
    if (!delimiter) {
      replies.drop_open();
      return fail(VARC_ERR_PROTOCOL, "a reply from " + endpoint_ + " lacks the empty delimiter");
    }
    replies.end_message();
  }
  return VAR_OK;
}

// Replies are matched to requests by order alone. The window is how many may be unanswered at
// once: with 3 requests and a window of 2, two go out and the third follows the first reply.
int Connection::call_many(const MessageList &requests, std::size_t window, MessageList &replies) {
  error_.clear();
  replies.clear();
  // A window of 0 would send nothing and run into the timeout.
  window = std::max<std::size_t>(window, 1);
  // One deadline for the whole batch, connecting included, not one for each request.
  const long long deadline = now_ms() + timeout_ms_;
  int rc = prepare();
  if (rc != VAR_OK) return rc;
  std::size_t sent = 0;
  for (;;) {
    bool blocked = false;  // the socket took no more requests for now
    // The unsigned difference cannot wrap, because take_replies stops at sent replies.
    while (!blocked && sent < requests.size() && sent - replies.size() < window) {
      rc = send(requests.at(sent));
      if (rc == VARC_ERR_TIMEOUT) {
        blocked = true;
      } else if (rc != VAR_OK) {
        return rc;
      } else {
        ++sent;
      }
    }
    const std::size_t answered = replies.size();
    // Replies are taken before the monitor is read, so an answer that came just before a
    // disconnect still counts.
    rc = take_replies(replies, sent);
    if (rc != VAR_OK) return rc;
    if (replies.size() == requests.size()) break;
    if (replies.size() > answered && !blocked && sent < requests.size()) continue;  // room again

    // With requests out, any news of the connection means it broke under
    // them; before that, a retry or a refused handshake tells why not.
    const bool waiting = sent > replies.size();
    switch (drain_monitor(waiting ? Event::kDisconnected : Event::kRefused)) {
      case Event::kNone:
      case Event::kReady:
        break;
      case Event::kRefused:
        // A retry with no request out means nobody accepted the connection. With one out, the
        // result is VARC_ERR_LOST, and the server may or may not have run the request.
        if (!waiting) return fail(VARC_ERR_REFUSED, "no server listens at " + endpoint_);
        [[fallthrough]];
      case Event::kDisconnected:
        return fail(VARC_ERR_LOST,
                    "the connection to " + endpoint_ + " broke before the reply came");
      case Event::kHandshakeFailed:
        if (waiting) {
          return fail(VARC_ERR_LOST,
                      "the connection to " + endpoint_ + " broke before the reply came");
        }
        return fail(VARC_ERR_HANDSHAKE,
                    "the server at " + endpoint_ + " refused the connection" +
                        (curve_.enabled ? " (CURVE keys wrong or not let in)"
                                        : " (it may require CURVE: give its public key)"));
    }
    // Tested after the reads, so replies already here are taken even when the time has just run
    // out.
    const long long left = deadline - now_ms();
    if (left <= 0) {
      const std::string within = " within " + std::to_string(timeout_ms_) + " ms";
      return fail(VARC_ERR_TIMEOUT, waiting ? "no reply from " + endpoint_ + within
                                            : "no connection to " + endpoint_ + within);
    }
    // Writability is asked for only when blocked; a socket with room would end each poll at once
    // and make the loop spin.
    const short events = ZMQ_POLLIN | (blocked ? ZMQ_POLLOUT : 0);
    // Polling the monitor too lets a refusal or a break end the wait before the timeout.
    zmq_pollitem_t items[] = {{socket_, 0, events, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
    // A signal only leads to another round, with the time left worked out anew.
    if (zmq_poll(items, 2, left) < 0 && errno != EINTR) {
      return fail(VARC_ERR_SYSTEM, std::string("poll failure: ") + zmq_strerror(errno));
    }
  }
  // Replies prove the connection is up even if the handshake event is still unread, so prepare can
  // keep it.
  ready_ = true;
  return VAR_OK;
}

}  // namespace varstore::client
