// The change stream over ZeroMQ: a DEALER socket to the events endpoint with
// a monitor that tells of its connections.  The socket reconnects by itself.
#include <zmq.h>

#include <atomic>
#include <cstring>

#include "context.h"
#include "folder_guard.h"
#include "stream_channel.h"
#include "varstore/client.h"

namespace varstore::client {

namespace {

// Messages queued on the subscriber's side; beyond, the server conflates.
constexpr int kReceiveQueue = 64;
// In bytes: 1,048,576. The type is 64 bits wide because ZMQ_MAXMSGSIZE takes an int64_t; libzmq
// drops a peer that sends a larger message.
constexpr std::int64_t kMaxMessage = 1 << 20;

// ZMQ_EVENT_CONNECTED is left out on purpose of meaning: a transport connection may still fail its
// handshake, so news() counts only a finished handshake as connected.
constexpr int kMonitoredEvents =
    ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
    ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

// Gives each open() its own monitor address, since an inproc name can be bound only once within a
// context.
std::atomic<unsigned long> monitor_counter{0};

// Takes one whole multipart message without waiting. False means that none was there, and leaves
// frames empty. ZeroMQ delivers the parts of a message together, so once the first has arrived the
// others can be read at once.
bool read_message(void *socket, std::vector<std::string> &frames) {
  frames.clear();
  for (;;) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&part);
      return !frames.empty();
    }
    frames.emplace_back(static_cast<const char *>(zmq_msg_data(&part)), zmq_msg_size(&part));
    // Read before the part is closed, as the flag belongs to the part; the line above copies the
    // data for the same reason.
    const bool more = zmq_msg_more(&part) != 0;
    zmq_msg_close(&part);
    if (!more) return true;
  }
}

class ZmqStreamChannel final : public StreamChannel {
 public:
  ZmqStreamChannel(std::string endpoint, int timeout_ms, CurveSettings curve,
                   std::string guarded_folder)
      : endpoint_(std::move(endpoint)),
        timeout_ms_(timeout_ms),
        curve_(std::move(curve)),
        guarded_folder_(std::move(guarded_folder)),
        context_(acquire_context()) {}

  // The sockets go first, because ending a ZeroMQ context waits until all its sockets are closed.
  // The secret is overwritten through a volatile pointer so that the compiler keeps writes to
  // memory that is about to be freed.
  ~ZmqStreamChannel() override {
    close();
    if (context_ != nullptr) release_context();
    volatile char *bytes = curve_.client_secret.data();
    for (std::size_t i = 0; i < curve_.client_secret.size(); ++i) bytes[i] = 0;
  }

  // The order matters: options first, since most of them affect only later connects, then the
  // monitor, so that no event of the first connection is missed, then the folder check, and the
  // connect last. After a failure the sockets already made stay in the members, for close() or the
  // destructor to close.
  int open(std::string &error) override {
    if (context_ == nullptr) {
      error = "cannot make a ZeroMQ context";
      return VARC_ERR_SYSTEM;
    }
    socket_ = zmq_socket(context_, ZMQ_DEALER);
    if (socket_ == nullptr) {
      error = std::string("cannot make a socket: ") + zmq_strerror(errno);
      return VARC_ERR_SYSTEM;
    }
    // The wait between reconnects starts at about 100 ms and doubles up to 1000 ms: 100, 200, 400,
    // 800, 1000.
    const int zero = 0, one = 1, queue = kReceiveQueue, ivl = 100, ivl_max = 1000;
    // Unsent messages are dropped at close; otherwise ending the context could wait for a server
    // that never comes back.
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof(zero));
    // Messages are queued only for a completed connection. send() relies on this: without it a
    // request would be queued while no server is there and the call would report success.
    zmq_setsockopt(socket_, ZMQ_IMMEDIATE, &one, sizeof(one));
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &queue, sizeof(queue));
    zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &kMaxMessage, sizeof(kMaxMessage));
    zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL, &ivl, sizeof(ivl));
    zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL_MAX, &ivl_max, sizeof(ivl_max));
    // Zero or less leaves the connect timeout to the operating system.
    if (timeout_ms_ > 0) zmq_setsockopt(socket_, ZMQ_CONNECT_TIMEOUT, &timeout_ms_, sizeof(int));
    // Setting the server key makes this socket the CURVE client. A length of 41 tells libzmq that
    // a key is 40 characters of Z85 text and the closing NUL.
    if (curve_.enabled &&
        (zmq_setsockopt(socket_, ZMQ_CURVE_SERVERKEY, curve_.server_public.c_str(), 41) != 0 ||
         zmq_setsockopt(socket_, ZMQ_CURVE_PUBLICKEY, curve_.client_public.c_str(), 41) != 0 ||
         zmq_setsockopt(socket_, ZMQ_CURVE_SECRETKEY, curve_.client_secret.c_str(), 41) != 0)) {
      error = std::string("CURVE keys not taken: ") + zmq_strerror(errno);
      return VARC_ERR_KEY;
    }
    const std::string address =
        "inproc://varstore-subscription-monitor-" + std::to_string(monitor_counter.fetch_add(1));
    // The first call binds the address, so the PAIR socket can connect to it only afterwards.
    if (zmq_socket_monitor(socket_, address.c_str(), kMonitoredEvents) != 0 ||
        (monitor_ = zmq_socket(context_, ZMQ_PAIR)) == nullptr ||
        zmq_connect(monitor_, address.c_str()) != 0) {
      error = std::string("cannot monitor a socket: ") + zmq_strerror(errno);
      return VARC_ERR_SYSTEM;
    }
    zmq_setsockopt(monitor_, ZMQ_LINGER, &zero, sizeof(zero));
    if (const int rc = check_guarded_folder(guarded_folder_, endpoint_, error); rc != VAR_OK) {
      return rc;
    }
    // Success means only that the address was accepted. The connection is made in the background,
    // and news() tells how it went.
    if (zmq_connect(socket_, endpoint_.c_str()) != 0) {
      error = "endpoint " + endpoint_ + " is not usable: " + zmq_strerror(errno);
      return VARC_ERR_ENDPOINT;
    }
    return VAR_OK;
  }

  void close() override {
    // A null address stops the monitor; this is done while the watched socket still exists.
    if (socket_ != nullptr && monitor_ != nullptr) zmq_socket_monitor(socket_, nullptr, 0);
    close_socket(monitor_);
    close_socket(socket_);
  }

  bool is_open() const override { return socket_ != nullptr; }

  // Sends frames and then more as one multipart message. left counts the parts still to go, so the
  // last part goes without ZMQ_SNDMORE: with two frames and one in more it falls from 3 to 2, 1
  // and 0, and only the third part ends the message.
  bool send(std::initializer_list<std::string_view> frames,
            const std::vector<std::string> &more) override {
    std::size_t left = frames.size() + more.size();
    const auto put = [&](std::string_view frame) {
      return zmq_send(socket_, frame.data(), frame.size(),
                      ZMQ_DONTWAIT | (--left ? ZMQ_SNDMORE : 0)) >= 0;
    };
    // In the test below put() must stand before first, or the parts after the first would never be
    // sent.
    bool first = true;
    for (std::string_view frame : frames) {
      // Not connected: only the first part can fail; nothing went.
      if (!put(frame) && first) return false;
      first = false;
    }
    for (const std::string &frame : more) put(frame);
    return true;
  }

  bool receive(std::vector<std::string> &frames) override {
    return socket_ != nullptr && read_message(socket_, frames);
  }

  // Returns at most one piece of news and skips events that mean nothing here, so a caller that
  // wants them all calls again until kNone, which leaves reason as it was.
  News news(std::string &reason) override {
    std::vector<std::string> frames;
    while (monitor_ != nullptr && read_message(monitor_, frames)) {
      std::uint16_t id = 0;
      // The first frame of an event starts with its 16-bit number in the machine's byte order. It
      // is copied because the bytes need not be aligned; a shorter frame leaves id at 0 and is
      // skipped.
      if (frames[0].size() >= sizeof(id)) std::memcpy(&id, frames[0].data(), sizeof(id));
      switch (id) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
          // The socket reconnects by itself: a folder missing at the start
          // may have been made since by someone else.
          if (check_guarded_folder(guarded_folder_, endpoint_, reason) != VAR_OK) {
            // Returning alone would not be enough, as the socket would stay connected and go on
            // reconnecting.
            close();
            return News::kNotPrivate;
          }
          return News::kConnected;
        case ZMQ_EVENT_DISCONNECTED:
          reason = "the connection to " + endpoint_ + " broke";
          return News::kDisconnected;
        case ZMQ_EVENT_CONNECT_RETRIED:
          reason = "no server listens at " + endpoint_;
          return News::kRetried;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
          reason = "the server at " + endpoint_ + " refused the connection (CURVE keys)";
          return News::kRefused;
        default:
          break;
      }
    }
    return News::kNone;
  }

  // Returns when a message or a connection event is there, or when the time is up. Which of them
  // it was is not told: receive() and news() do not block, so the caller can simply try both.
  void wait(long long wait_ms) override {
    if (socket_ == nullptr) {
      // With nothing to poll this only sleeps, so a loop around a closed channel does not spin.
      zmq_poll(nullptr, 0, static_cast<long>(wait_ms));
      return;
    }
    zmq_pollitem_t items[2] = {{socket_, 0, ZMQ_POLLIN, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
    zmq_poll(items, 2, static_cast<long>(wait_ms));
  }

 private:
  std::string endpoint_;
  int timeout_ms_;
  CurveSettings curve_;
  // Checked in open() and again after each handshake.
  std::string guarded_folder_;
  void *context_;
  void *socket_ = nullptr;
  void *monitor_ = nullptr;
};

}  // namespace

std::unique_ptr<StreamChannel> make_zmq_stream_channel(const std::string &endpoint, int timeout_ms,
                                                       CurveSettings curve,
                                                       std::string guarded_folder) {
  return std::make_unique<ZmqStreamChannel>(endpoint, timeout_ms, std::move(curve),
                                            std::move(guarded_folder));
}

}  // namespace varstore::client
