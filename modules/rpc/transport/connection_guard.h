// The cap on the connections the server holds open.
//
// ZeroMQ accepts every connection that arrives and, on an ipc endpoint,
// aborts the process when accept finds no descriptor left.  The guard
// watches the ROUTER's monitor and shuts down each connection accepted
// beyond the cap at once, so that the process never runs out of descriptors;
// a connection that does not finish its handshake in time is closed by
// ZeroMQ (the handshake interval), so that idle connections free their place.
#ifndef VARSTORE_RPC_CONNECTION_GUARD_H
#define VARSTORE_RPC_CONNECTION_GUARD_H

#include <cstdint>
#include <zmq.hpp>

namespace varstore::rpc {

inline constexpr const char *kMonitorEndpoint = "inproc://varstore-rpc-monitor";
inline constexpr int kMonitoredEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED;

// Reads the events on `monitor` (a PAIR connected to kMonitorEndpoint) until
// the context shuts down, keeping at most `cap` connections open.
void guard_connections(zmq::socket_t &monitor, int cap);

// Reads one event of a socket monitor: its kind and value (for connects and
// disconnects, the connection's descriptor).  Blocks until one comes; false
// when the context ends.  Anything but an event leaves `event` as it was.
bool receive_monitor_event(zmq::socket_t &monitor, std::uint16_t &event, std::int32_t &value);

// The default cap for a soft descriptor limit: a share of it, keeping a
// reserve for files, ZeroMQ's own descriptors and connections accepted
// before the guard shuts them down.
int connection_cap_for(long descriptor_limit, int wanted);

}  // namespace varstore::rpc

#endif
