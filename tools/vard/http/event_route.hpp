// GET /api/v1/events: the change stream as server-sent events.  Each client
// gets a subscription of its own with the filters of its query (names,
// deadband, interval_ms), so the stream's own conflation keeps a slow
// browser from holding anything back.
#pragma once

#include <civetweb.h>

#include "web_context.hpp"

namespace vard::http {

// At most this many event streams are open at once; more get 503.
constexpr int kMaxStreams = 64;

void serve_events(mg_connection *conn, WebContext &web);

}  // namespace vard::http
