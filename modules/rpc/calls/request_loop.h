// Answering requests: one request into its reply, and the loop of a worker
// thread that answers what the front hands it.
#ifndef VARSTORE_RPC_REQUEST_LOOP_H
#define VARSTORE_RPC_REQUEST_LOOP_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "calls/call_context.h"
#include "calls/call_recording.h"
#include "calls/procedure_table.h"

namespace varstore::rpc {

using Message = std::vector<zmq::message_t>;

// What the server refuses on the way to a handler.
struct RequestLimits {
  int max_variables = 0;  // create_var answers unavailable at this many; 0: no bound
};

enum class Received { kMessage, kNone, kEnd };

// Receives one whole message into `frames`, keeping at most kKeptFrames
// parts and dropping the rest.  With `wait` false it returns kNone at once
// when no message is queued.  kEnd once the socket can serve no more.
Received receive_message(zmq::socket_t &socket, Message &frames, bool wait);

// Runs the procedure `name` over the request items [items, items + count)
// (at most kMaxItemFrames of them are looked at)
// with the server's policies (the bound on variables): the one dispatch of
// every call, whether it came through the socket or through rpc_call.
// Returns the call's status; the handler's reply items are then in
// context.replies().  `served` is set when a procedure of that name ran or
// was answered by a policy.
std::int32_t run_procedure(std::string_view name, const rpc_item *items, std::size_t count,
                           const ProcedureTable &procedures, const RequestLimits &limits,
                           CallContext &context, bool &served);

// Answers `request` as received by the ROUTER (routing id, an empty
// delimiter when the peer put one, procedure name, items): `reply` gets the
// envelope frames taken from the request, the status and the items (its
// capacity is kept, so that a reused reply allocates nothing).  `clock` is
// when the call began (a caller answering a batch passes the end of the
// previous call) and is set to when it ended: one clock read per call.
void answer_request(Message &request, const ProcedureTable &procedures, const RequestLimits &limits,
                    CallContext &context, Message &reply, CallClock::time_point &clock);

// A worker: answers the requests that arrive on `socket` (a DEALER behind the
// front) and sends each reply back, until the context shuts down.
void serve_worker(zmq::socket_t &socket, const ProcedureTable &procedures,
                  const RequestLimits &limits);

}  // namespace varstore::rpc

#endif
