/*
 * Runs a scripted ZeroMQ ROUTER server inside the test process. A background thread records
 * requests under a mutex, passes them to the handler and sends back the frames it returns. With
 * CURVE keys, a second thread answers the ZAP requests that decide which clients may connect. Both
 * threads watch one running flag, which stop() clears; the context is ended only after both are
 * joined.
 */
#include "fake_server.h"

#include <zmq.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace varstore::testing {

namespace {

// Collects the parts of one multipart message. On a receive error it returns false, and frames may
// then hold the parts read so far.
bool receive_message(void *socket, Frames &frames) {
  frames.clear();
  for (bool more = true; more;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, 0) < 0) {
      zmq_msg_close(&msg);
      return false;
    }
    frames.emplace_back(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
  }
  return true;
}

void send_message(void *socket, const Frames &frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    zmq_send(socket, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
  }
}

bool wait_readable(void *socket, const std::atomic<bool> &running) {
  while (running) {
    // The 20 ms timeout bounds how long a cleared flag goes unnoticed on an idle socket.
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, 20) > 0) return true;
  }
  return false;
}

}  // namespace

std::string int32_frame(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  std::string bytes(4, '\0');
  // Lowest byte first, whatever the host's byte order: 258 (0x102) becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xffu);
  return bytes;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/vsclient-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

FakeServer::FakeServer(std::string endpoint, Handler handler, std::optional<CurveServerKeys> curve)
    : endpoint_(std::move(endpoint)), handler_(std::move(handler)), curve_(std::move(curve)) {
  context_ = zmq_ctx_new();
  if (curve_) {
    // Bound before the server socket exists, so that no handshake can
    // happen without it; the thread takes the socket over.
    void *zap = zmq_socket(context_, ZMQ_REP);
    const int zero = 0;
    zmq_setsockopt(zap, ZMQ_LINGER, &zero, sizeof(zero));
    if (zmq_bind(zap, "inproc://zeromq.zap.01") != 0) std::abort();
    zap_thread_ = std::thread([this, zap] { serve_zap(zap); });
  }
  thread_ = std::thread([this] { serve(); });
  while (!bound_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  stop();
  if (zap_thread_.joinable()) zap_thread_.join();
  // zmq_ctx_term blocks until the context's sockets are closed, so the threads that close them
  // must have ended first.
  zmq_ctx_term(context_);
}

void FakeServer::stop() {
  running_ = false;
  // The joinable test allows a second call, as when the destructor follows an explicit stop().
  if (thread_.joinable()) thread_.join();
}

std::vector<Frames> FakeServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void FakeServer::serve() {
  void *socket = zmq_socket(context_, ZMQ_ROUTER);
  const int zero = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof(zero));
  if (curve_) {
    const int one = 1;
    zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &one, sizeof(one));
    // 41 is the 40 characters of a Z85 key plus the terminating null.
    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, curve_->server_secret.c_str(), 41);
  }
  if (zmq_bind(socket, endpoint_.c_str()) != 0) std::abort();
  // Releases the constructor, which waits for this so that the endpoint exists before a client
  // connects.
  bound_ = true;
  Frames message;
  while (wait_readable(socket, running_)) {
    if (!receive_message(socket, message) || message.size() < 2) continue;
    Frames request(message.begin() + 2, message.end());  // identity, delimiter
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
    }
    // Called without the mutex, so a handler may itself call requests().
    std::optional<Frames> reply = handler_(request);
    if (!reply) continue;
    // The ROUTER socket uses the first frame to pick the client, so the identity goes back in
    // front.
    Frames out{message[0], ""};
    out.insert(out.end(), reply->begin(), reply->end());
    send_message(socket, out);
  }
  zmq_close(socket);
}

// ZAP (RFC 27): lets in the listed client keys, refuses every other.
void FakeServer::serve_zap(void *socket) {
  Frames request;
  while (wait_readable(socket, running_)) {
    if (!receive_message(socket, request) || request.size() < 7) continue;
    bool allowed = false;
    char z85[41];
    // Frame 6 holds the client's raw 32-byte key; the allowed list is Z85 text, so it is encoded
    // before comparing.
    if (request[6].size() == 32) {
      zmq_z85_encode(z85, reinterpret_cast<const std::uint8_t *>(request[6].data()), 32);
      for (const std::string &key : curve_->allowed_clients) allowed = allowed || key == z85;
    }
    // The request id in frame 1 must be echoed for libzmq to accept the reply.
    send_message(socket, {"1.0", request[1], allowed ? "200" : "400", allowed ? "OK" : "denied",
                          allowed ? "user" : "", ""});
  }
  zmq_close(socket);
}

}  // namespace varstore::testing
