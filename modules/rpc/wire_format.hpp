// Sizes, limits and byte order of the remote-call wire format, as the server
// names them; the values have their one home in common/wire_format.h.
#pragma once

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

}  // namespace varstore::rpc
