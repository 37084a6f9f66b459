// The loop that receives requests on a socket, runs their handlers and sends
// the replies; one per serving thread.
#pragma once

#include <zmq.hpp>

#include "procedure_table.hpp"
#include "serve_gate.hpp"

namespace varstore::rpc {

// Serves `socket` (the ROUTER itself, or a worker's DEALER behind it) until
// its context shuts down or the gate stops.  Every message that arrives gets
// one reply; before each message the loop passes the gate.
void serve_requests(zmq::socket_t &socket, const ProcedureTable &procedures, ServeGate &gate);

}  // namespace varstore::rpc
