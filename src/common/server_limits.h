// The limits that every endpoint of a server applies to its clients, with
// the variables that set them and their defaults and bounds: the ZeroMQ
// server of the remote-call module and vard's local endpoint read the same.
#ifndef VARSTORE_COMMON_SERVER_LIMITS_H
#define VARSTORE_COMMON_SERVER_LIMITS_H

namespace varstore::common {

// Connections held open at most (lowered to a share of the descriptor
// limit: common/connection_cap.h).
inline constexpr const char kMaxConnectionsVariable[] = "VARSTORE_RPC_MAX_CONNECTIONS";
inline constexpr int kDefaultMaxConnections = 1024;
inline constexpr int kMaxConnectionsHigh = 1 << 20;
// The time a connection has to finish its handshake (on the local
// endpoint: to finish a request it began).
inline constexpr const char kHandshakeMsVariable[] = "VARSTORE_RPC_HANDSHAKE_MS";
inline constexpr int kDefaultHandshakeMs = 5000;
inline constexpr int kHandshakeMsLow = 100;
inline constexpr int kHandshakeMsHigh = 600000;
// The bytes of replies and requests kept for clients that do not read.
inline constexpr const char kReplyBudgetVariable[] = "VARSTORE_RPC_REPLY_BUDGET_MIB";
inline constexpr int kDefaultReplyBudgetMiB = 64;
inline constexpr int kReplyBudgetHigh = 1 << 20;

}  // namespace varstore::common

#endif
