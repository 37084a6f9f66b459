// The front of the server: the one thread that reads and writes the ROUTER.
//
// Every reply reaches its client, however fast the client reads: a reply
// that ZeroMQ cannot take (the client's queue is at its high-water mark) is
// kept here and sent when the queue has room, and while a client has replies
// waiting its next requests wait too, unanswered (back-pressure: a client
// that does not read stops being served, instead of costing memory).
// What the front keeps for all clients together is bounded in bytes; when a
// request or a reply would go over the bound, the client holding the most is
// disconnected, and so is a client with more than kMaxWaitingRequests
// requests waiting.
#ifndef VARSTORE_RPC_FRONT_LOOP_H
#define VARSTORE_RPC_FRONT_LOOP_H

#include <cstddef>
#include <zmq.hpp>

#include "calls/procedure_table.h"
#include "calls/request_loop.h"
#include "transport/serve_gate.h"

namespace varstore::rpc {

// Requests of one client that may wait while its replies are not read; a
// pipelining client keeps far fewer in flight.
inline constexpr std::size_t kMaxWaitingRequests = 1024;
// Requests of one client handed to the workers at a time.
inline constexpr int kMaxRequestsInWork = 16;

struct FrontSettings {
  RequestLimits limits;
  std::size_t budget_bytes = 0;  // replies and requests kept for all clients
};

// Serves `router` until its context shuts down or the gate stops (seen
// within 100 ms), then ends the ROUTER's monitor.  With
// `workers` (the DEALER the worker threads connect to) the handlers run
// there; without, inline.  Before it reads a request the front passes the
// gate, so that no request is served while the host holds the server.
void serve_front(zmq::socket_t &router, zmq::socket_t *workers, const ProcedureTable &procedures,
                 const FrontSettings &settings, ServeGate &gate);

}  // namespace varstore::rpc

#endif
