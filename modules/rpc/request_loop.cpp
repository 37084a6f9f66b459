#include "request_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "call_context.hpp"
#include "call_stats.hpp"
#include "wire_format.hpp"

namespace varstore::rpc {

namespace {

// Routing id, delimiter, procedure name and the item frames kept.
constexpr std::size_t kKeptFrames = 3 + kMaxItemFrames;

// Receives one whole message into `frames`, keeping the first kKeptFrames
// parts and dropping the rest.  False once the socket can serve no more.
bool receive_message(zmq::socket_t &socket, std::vector<zmq::message_t> &frames,
                     std::size_t &count) {
  zmq::message_t dropped;
  count = 0;
  for (;;) {
    zmq::message_t &frame = count < frames.size() ? frames[count] : dropped;
    if (zmq_msg_recv(frame.handle(), socket.handle(), 0) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count < frames.size()) ++count;
    if (!frame.more()) return true;
  }
}

// Sends `frame` as one part of the reply; false when the reply is dropped.
bool send_part(zmq::socket_t &socket, zmq::message_t &frame, bool more) {
  const int flags = ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0);
  while (zmq_msg_send(frame.handle(), socket.handle(), flags) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::int32_t run_handler(var_rpc_handler handler, CallContext &context) {
  try {
    return handler(&context);
  } catch (...) {
    return kStatusHandlerFailed;
  }
}

}  // namespace

void serve_requests(zmq::socket_t &socket, const ProcedureTable &procedures, ServeGate &gate) {
  CallContext context;
  std::vector<zmq::message_t> frames(kKeptFrames);
  for (;;) {
    std::size_t count = 0;
    if (!gate.pass()) return;
    if (!receive_message(socket, frames, count)) return;

    // Frame 0 is the peer's routing id; a REQ peer (or a DEALER that
    // behaves like one) puts an empty delimiter after it.
    const std::size_t body = count >= 2 && frames[1].size() == 0 ? 2 : 1;

    const CallClock::time_point started = CallClock::now();
    std::int32_t status = kStatusBadRequest;
    bool ran = false;
    std::string_view served;  // the procedure's name once one is found
    if (count > body && frames[body].size() > 0) {
      const std::string_view name(static_cast<const char *>(frames[body].data()),
                                  frames[body].size());
      const var_rpc_handler handler = procedures.find(name);
      if (handler == nullptr) {
        status = kStatusUnknownProcedure;
      } else {
        const std::size_t items = std::min(count - body - 1, kMaxItemFrames);
        context.begin(&frames[body + 1], items);
        status = run_handler(handler, context);
        context.end();
        ran = true;
        served = name;
      }
    }
    record_call(served, status, CallClock::now() - started);

    std::vector<zmq::message_t> &replies = context.replies();
    const bool with_items = ran && status == 0 && !replies.empty();
    zmq::message_t status_frame(4);
    encode_int32_le(status, static_cast<unsigned char *>(status_frame.data()));

    bool sent = true;
    for (std::size_t i = 0; i < body && sent; ++i) sent = send_part(socket, frames[i], true);
    if (sent) sent = send_part(socket, status_frame, with_items);
    if (sent && with_items) {
      for (std::size_t i = 0; i < replies.size() && sent; ++i) {
        sent = send_part(socket, replies[i], i + 1 < replies.size());
      }
    }
    replies.clear();
  }
}

}  // namespace varstore::rpc
