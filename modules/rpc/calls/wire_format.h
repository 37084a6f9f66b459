// Sizes, limits and byte order of the remote-call wire format, as the server
// names them; the values have their one home in common/wire_format.h.
#ifndef VARSTORE_RPC_WIRE_FORMAT_H
#define VARSTORE_RPC_WIRE_FORMAT_H

#include "common/wire_format.h"

namespace varstore::rpc {

using common::decode_int32_le;
using common::encode_int32_le;
using common::kMaxItemFrames;
using common::kMaxRequestFrameSize;
using common::kMaxTextLength;
using common::kStatusBadRequest;
using common::kStatusHandlerFailed;
using common::kStatusUnknownProcedure;

// A peer that sends a frame larger than this is disconnected by ZeroMQ.  No
// valid request has a frame over 256 bytes (a text block); the CURVE
// handshake's commands take up to about 300.  (Tighter than the wire's own
// kMaxRequestFrameSize, which clients check against.)
inline constexpr std::int64_t kMaxFrameSize = 1024;

}  // namespace varstore::rpc

#endif
