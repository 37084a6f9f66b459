#include "calls/request_loop.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "calls/call_context.h"
#include "calls/call_recording.h"
#include "calls/wire_format.h"
#include "common/procedure_catalog.h"

namespace varstore::rpc {

namespace {

// Routing id, delimiter, procedure name and the item frames kept.
constexpr std::size_t kKeptFrames = 3 + kMaxItemFrames;
// Frames that a frame list moved away (a request or reply the front keeps)
// gets again at once, so that the next message does not grow it frame by
// frame: enough for the envelope and the items of every procedure but the
// list.
constexpr std::size_t kUsualFrames = 8;

std::int32_t run_handler(var_rpc_handler handler, CallContext &context) {
  try {
    return handler(&context);
  } catch (...) {
    return kStatusHandlerFailed;
  }
}

// The number of variables the host's library holds, or -1 when the library
// is not in the process's global scope.
int variable_count() {
  using list_fn = int (*)(var_info *);
  static const auto list = reinterpret_cast<list_fn>(dlsym(RTLD_DEFAULT, "get_var_list"));
  return list != nullptr ? list(nullptr) : -1;
}

// Says on standard error, at most once in 10 s, that create_var is refused
// because the store is at its bound: the caller sees only "unavailable", so
// the server's log is where the reason shows.  Workers may refuse at once:
// one of them reports.
void report_store_full(int bound) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::rep kInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)).count();
  static std::atomic<unsigned long long> refused{0};
  static std::atomic<Clock::rep> last_report{Clock::now().time_since_epoch().count() - kInterval};
  const unsigned long long so_far = ++refused;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_report.load();
  if (now - last < kInterval || !last_report.compare_exchange_strong(last, now)) return;
  std::fprintf(stderr,
               "varstore-rpc: create_var refused: the store holds the most variables allowed "
               "(%d: VARSTORE_RPC_MAX_VARIABLES, vard --max-variables); %llu refused so far\n",
               bound, so_far);
  std::fflush(stderr);
}

zmq::message_t int32_frame(std::int32_t value) {
  zmq::message_t frame(4);
  encode_int32_le(value, static_cast<unsigned char *>(frame.data()));
  return frame;
}

}  // namespace

Received receive_message(zmq::socket_t &socket, Message &frames, bool wait) {
  frames.clear();
  frames.reserve(kUsualFrames);
  zmq::message_t frame;
  for (;;) {
    // The parts of a message arrive together: only the first may be absent.
    const int flags = wait || !frames.empty() ? 0 : ZMQ_DONTWAIT;
    if (zmq_msg_recv(frame.handle(), socket.handle(), flags) < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && frames.empty()) return Received::kNone;
      return Received::kEnd;
    }
    const bool more = frame.more();
    if (frames.size() < kKeptFrames) frames.push_back(std::move(frame));
    if (!more) return Received::kMessage;
  }
}

std::int32_t run_procedure(std::string_view name, const rpc_item *items, std::size_t count,
                           const ProcedureTable &procedures, const RequestLimits &limits,
                           CallContext &context, bool &served) {
  served = false;
  context.replies().clear();
  if (name.empty()) return kStatusBadRequest;
  const var_rpc_handler handler = procedures.find(name);
  if (handler == nullptr) return kStatusUnknownProcedure;
  served = true;
  if (name == common::procedure_entry(common::ProcedureId::kCreateVar).name &&
      limits.max_variables > 0 && variable_count() >= limits.max_variables) {
    // The store is full: answered as the library answers when it cannot
    // take a variable, with the result as the call's one item.
    context.replies().push_back(int32_frame(VAR_ERR_UNAVAILABLE));
    report_store_full(limits.max_variables);
    return 0;
  }
  context.begin(items, std::min(count, kMaxItemFrames));
  const std::int32_t status = run_handler(handler, context);
  context.end();
  return status;
}

void answer_request(Message &request, const ProcedureTable &procedures, const RequestLimits &limits,
                    CallContext &context, Message &reply, CallClock::time_point &clock) {
  const std::size_t count = request.size();
  // Frame 0 is the peer's routing id; a REQ peer (or a DEALER that
  // behaves like one) puts an empty delimiter after it.
  const std::size_t body = count >= 2 && request[1].size() == 0 ? 2 : 1;

  std::int32_t status = kStatusBadRequest;
  bool ran = false;
  std::string_view served;  // the procedure's name once one is found
  Message &items = context.replies();
  items.clear();
  if (count > body) {
    const std::string_view name(static_cast<const char *>(request[body].data()),
                                request[body].size());
    // The frames where they lie: the handler reads them in place.
    rpc_item views[kMaxItemFrames];
    const std::size_t viewed = std::min(count - body - 1, kMaxItemFrames);
    for (std::size_t i = 0; i < viewed; ++i) {
      const zmq::message_t &frame = request[body + 1 + i];
      views[i] = {frame.data(), static_cast<int>(frame.size())};
    }
    status = run_procedure(name, views, viewed, procedures, limits, context, ran);
    if (ran) served = name;
  }
  const CallClock::time_point started = clock;
  clock = CallClock::now();
  record_call(served, status, clock - started);

  const bool with_items = ran && status == 0 && !items.empty();
  reply.clear();
  reply.reserve(std::max(kUsualFrames, body + 1 + (with_items ? items.size() : 0)));
  for (std::size_t i = 0; i < body; ++i) reply.push_back(std::move(request[i]));
  reply.push_back(int32_frame(status));
  if (with_items) {
    for (zmq::message_t &item : items) reply.push_back(std::move(item));
  }
  items.clear();
}

void serve_worker(zmq::socket_t &socket, const ProcedureTable &procedures,
                  const RequestLimits &limits) {
  CallContext context;
  Message request;
  Message reply;
  while (receive_message(socket, request, true) == Received::kMessage) {
    CallClock::time_point clock = CallClock::now();
    answer_request(request, procedures, limits, context, reply, clock);
    for (std::size_t i = 0; i < reply.size(); ++i) {
      const int flags = i + 1 < reply.size() ? ZMQ_SNDMORE : 0;
      while (zmq_msg_send(reply[i].handle(), socket.handle(), flags) < 0) {
        if (errno != EINTR) return;
      }
    }
  }
}

}  // namespace varstore::rpc
