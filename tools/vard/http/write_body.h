// The JSON body of a write route (PUT /api/v1/vars/NAME, the alarm acts):
// at most kMaxWriteBody bytes, strict JSON (no key given twice, no number
// too large for a real).  Every refusal is answered here.
#ifndef VARSTORE_HTTP_WRITE_BODY_H
#define VARSTORE_HTTP_WRITE_BODY_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>

#include "exchange.h"

namespace varstore::vard::http {

// The largest body a write takes (the server reads no more).
constexpr std::size_t kMaxWriteBody = 16 * 1024;

// The parsed body; nullopt after answering 413, 400 bad_json or 422
// bad_value (an empty body is not JSON).
std::optional<nlohmann::json> read_json_body(Exchange &ex);

}  // namespace varstore::vard::http

#endif
