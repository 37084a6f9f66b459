// GET /api/v1/history: what the archive holds of some variables, in a
// window (raw values, or buckets with min, max, mean and last) or at one
// time.  A thin route over the history procedure (history_reads.h); its
// bounds are history_query.h's.
#ifndef VARSTORE_HTTP_HISTORY_ROUTE_H
#define VARSTORE_HTTP_HISTORY_ROUTE_H

#include "exchange.h"
#include "web_context.h"

namespace varstore::vard::http {

void serve_history(Exchange &ex, WebContext &web);

}  // namespace varstore::vard::http

#endif
