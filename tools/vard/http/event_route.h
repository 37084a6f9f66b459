// GET /api/v1/events: the change stream as server-sent events.  A stream of
// every variable without a filter (the page's) is served from vard's shared
// feed (one subscription, each event encoded once; a stream that falls far
// behind is told to resynchronise and starts over from a fresh snapshot).
// A stream with filters (names, deadband, interval_ms) gets a subscription
// of its own, whose conflation keeps a slow client from holding anything
// back.  A request that a page of another origin makes (its Origin header
// is not vard's own page's) gets 403 and no stream: nothing is subscribed
// for it.
#ifndef VARSTORE_HTTP_EVENT_ROUTE_H
#define VARSTORE_HTTP_EVENT_ROUTE_H

#include "exchange.h"
#include "web_context.h"

namespace varstore::vard::http {

// At most this many event streams are open at once; more get 503.
constexpr int kMaxStreams = 64;
// At most this many of them for one peer (IP address); more get 429.
constexpr int kMaxStreamsPerPeer = 16;

void serve_events(Exchange &ex, WebContext &web);

}  // namespace varstore::vard::http

#endif
