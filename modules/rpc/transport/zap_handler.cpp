/*
 * Answers each authentication request on a ZeroMQ socket with a six-frame reply that admits or
 * refuses a CURVE client by its key. The loop reads one whole multipart request, checks it against
 * the allowed keys and sends the verdict before reading again, the order a REP socket demands. A
 * receive or send that fails for any reason but an interruption ends it.
 */
#include "transport/zap_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace varstore::rpc {

namespace {

constexpr std::size_t kZapRequestFrames = 7;  // version .. credentials
constexpr std::size_t kMaxZapFrames = 16;

std::string_view view(const zmq::message_t &frame) {
  return {static_cast<const char *>(frame.data()), frame.size()};
}

bool admitted(const zmq::message_t *frames, std::size_t count,
              const std::vector<CurveKey> &allowed) {
  // The count is tested first because the caller reuses its array: frames past the count may still
  // hold an earlier request.
  if (count < kZapRequestFrames || view(frames[0]) != "1.0" || view(frames[5]) != "CURVE") {
    return false;
  }
  const zmq::message_t &key = frames[6];
  if (key.size() != sizeof(CurveKey)) return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const CurveKey &listed) {
    return std::memcmp(listed.data(), key.data(), listed.size()) == 0;
  });
}

bool send_frame(zmq::socket_t &socket, std::string_view text, bool more) {
  zmq::message_t frame(text.data(), text.size());
  while (zmq_msg_send(frame.handle(), socket.handle(), more ? ZMQ_SNDMORE : 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void serve_zap_requests(zmq::socket_t &socket, const std::vector<CurveKey> &allowed) {
  zmq::message_t frames[kMaxZapFrames];
  zmq::message_t overflow;
  for (;;) {
    std::size_t count = 0;
    for (;;) {
      // Frames past the sixteenth share one slot, so a request of 20 is drained to its end while
      // count stays 16.
      zmq::message_t &frame = count < kMaxZapFrames ? frames[count] : overflow;
      if (zmq_msg_recv(frame.handle(), socket.handle(), 0) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (count < kMaxZapFrames) ++count;
      if (!frame.more()) break;
    }
    const bool ok = admitted(frames, count, allowed);
    const std::string_view request_id = count > 1 ? view(frames[1]) : std::string_view{};
    if (!send_frame(socket, "1.0", true) || !send_frame(socket, request_id, true) ||
        !send_frame(socket, ok ? "200" : "400", true) ||
        !send_frame(socket, ok ? "OK" : "client key not allowed", true) ||
        !send_frame(socket, "", true) || !send_frame(socket, "", false)) {
      return;
    }
  }
}

}  // namespace varstore::rpc
