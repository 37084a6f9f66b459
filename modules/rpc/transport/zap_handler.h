// The ZAP handler that lets in only the listed CURVE client keys.
#ifndef VARSTORE_RPC_ZAP_HANDLER_H
#define VARSTORE_RPC_ZAP_HANDLER_H

#include <vector>
#include <zmq.hpp>

#include "transport/curve_keys.h"

namespace varstore::rpc {

inline constexpr const char *kZapEndpoint = "inproc://zeromq.zap.01";

// Answers ZAP requests on `socket` (a REP socket bound to kZapEndpoint)
// until its context shuts down.
void serve_zap_requests(zmq::socket_t &socket, const std::vector<CurveKey> &allowed);

}  // namespace varstore::rpc

#endif
