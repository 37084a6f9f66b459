// GET /api/v1/events: the change stream as server-sent events.  Each stream
// (the page's, or one with filters: names, deadband, interval_ms) is one
// in-process subscriber of the remote-call module's change stream
// (live_subscription.h): the snapshot, the marker, the changes conflated by
// the engine while the client does not read, "resync" when the engine drops
// it (then a fresh snapshot), "stopped" when the store stops; a client that
// closes its connection frees the stream's place at once.  A request that a
// page of another origin makes (its Origin header is not vard's own page's)
// gets 403 and no stream: nothing is subscribed for it.
#ifndef VARSTORE_HTTP_EVENT_ROUTE_H
#define VARSTORE_HTTP_EVENT_ROUTE_H

#include "exchange.h"
#include "web_context.h"

namespace varstore::vard::http {

// At most this many event streams are open at once; more get 503.
constexpr int kMaxStreams = 64;
// At most this many of them for one peer (a local user, or an IP address);
// more get 429 (the change stream's own cap per peer is as many).
constexpr int kMaxStreamsPerPeer = 16;

void serve_events(Exchange &ex, WebContext &web);

}  // namespace varstore::vard::http

#endif
