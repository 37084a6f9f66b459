// The server's settings, read from the environment when it starts.
#ifndef VARSTORE_RPC_SERVER_SETTINGS_H
#define VARSTORE_RPC_SERVER_SETTINGS_H

#include <memory>
#include <string>

#include "common/server_limits.h"
#include "stream/stream_engine.h"
#include "transport/curve_keys.h"
#include "transport/endpoint.h"

namespace varstore::rpc {

// Defaults chosen by measurement (bench/rpc): one serving thread that runs
// the handlers itself, and four ZeroMQ I/O threads.
inline constexpr int kDefaultIoThreads = 4;
inline constexpr int kDefaultWorkers = 0;
inline constexpr int kMaxIoThreads = 64;
inline constexpr int kMaxWorkers = 256;
// Connections held open at most (lowered to a share of the descriptor
// limit), the time a connection has to finish its handshake, and the bytes
// of replies and requests the server keeps for clients that do not read.
inline constexpr int kDefaultMaxConnections = common::kDefaultMaxConnections;
inline constexpr int kDefaultHandshakeMs = common::kDefaultHandshakeMs;
inline constexpr int kDefaultReplyBudgetMiB = common::kDefaultReplyBudgetMiB;
// The bytes the change stream holds for all its subscribers together.
inline constexpr int kDefaultEventsBudgetMiB = 64;

struct ServerSettings {
  std::string endpoint;
  EndpointInfo endpoint_info;
  bool default_endpoint = false;
  int io_threads = kDefaultIoThreads;
  int workers = kDefaultWorkers;     // 0: the serving thread runs handlers inline
  std::unique_ptr<CurveKeys> curve;  // set when CURVE is configured
  int max_connections = kDefaultMaxConnections;
  int handshake_ms = kDefaultHandshakeMs;
  int reply_budget_mib = kDefaultReplyBudgetMiB;
  int max_variables = 0;  // 0: no bound
  // The change stream's endpoint; empty: the stream is not served (a server
  // on tcp without VARSTORE_EVENTS_ENDPOINT).
  std::string events_endpoint;
  EndpointInfo events_endpoint_info;
  StreamSettings events;
};

// VARSTORE_RPC_ENDPOINT, VARSTORE_RPC_IO_THREADS, VARSTORE_RPC_WORKERS,
// VARSTORE_RPC_CURVE_SECRET_FILE, VARSTORE_RPC_CURVE_CLIENTS_FILE,
// VARSTORE_RPC_MAX_CONNECTIONS, VARSTORE_RPC_HANDSHAKE_MS,
// VARSTORE_RPC_REPLY_BUDGET_MIB and VARSTORE_RPC_MAX_VARIABLES; for the
// change stream VARSTORE_EVENTS_ENDPOINT (default: "events" beside an ipc
// rpc endpoint), VARSTORE_EVENTS_DROP_MS, VARSTORE_EVENTS_MAX_SUBSCRIBERS,
// VARSTORE_EVENTS_MAX_PER_PEER, VARSTORE_EVENTS_SPIN_US and
// VARSTORE_EVENTS_BUDGET_MIB.
// False with a one-line reason for a setting that is bad or not safe.
bool read_server_settings(ServerSettings &settings, std::string &error);

// The change stream engine's own settings alone (the VARSTORE_EVENTS_*
// numbers), which it needs before the server starts; false with a one-line
// reason, `events` keeping its defaults for what was not read.
bool read_stream_settings(StreamSettings &events, std::string &error);

}  // namespace varstore::rpc

#endif
