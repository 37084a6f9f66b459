// The loop that receives requests on a socket, runs their handlers and sends
// the replies; one per serving thread.
#pragma once

#include <zmq.hpp>

#include "procedure_table.hpp"

namespace varstore::rpc {

// Serves `socket` (the ROUTER itself, or a worker's DEALER behind it) until
// its context shuts down.  Every message that arrives gets one reply.
void serve_requests(zmq::socket_t &socket, const ProcedureTable &procedures);

}  // namespace varstore::rpc
