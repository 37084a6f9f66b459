// Answering requests: one request into its reply, and the loop of a worker
// thread that answers what the front hands it.
#ifndef VARSTORE_RPC_REQUEST_LOOP_H
#define VARSTORE_RPC_REQUEST_LOOP_H

#include <cstddef>
#include <vector>
#include <zmq.hpp>

#include "call_context.h"
#include "procedure_table.h"

namespace varstore::rpc {

using Message = std::vector<zmq::message_t>;

// What the server refuses on the way to a handler.
struct RequestLimits {
  int max_variables = 0;  // create_var answers unavailable at this many; 0: no bound
};

// Receives one whole message into `frames`, keeping at most kKeptFrames
// parts and dropping the rest.  False once the socket can serve no more.
bool receive_message(zmq::socket_t &socket, Message &frames);

// Answers `request` as received by the ROUTER (routing id, an empty
// delimiter when the peer put one, procedure name, items): `reply` gets the
// envelope frames taken from the request, the status and the items.
void answer_request(Message &request, const ProcedureTable &procedures, const RequestLimits &limits,
                    CallContext &context, Message &reply);

// A worker: answers the requests that arrive on `socket` (a DEALER behind the
// front) and sends each reply back, until the context shuts down.
void serve_worker(zmq::socket_t &socket, const ProcedureTable &procedures,
                  const RequestLimits &limits);

}  // namespace varstore::rpc

#endif
