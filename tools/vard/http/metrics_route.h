// GET /metrics: vard's figures in Prometheus's text exposition (written by
// prometheus-cpp's serializer): variables, remote calls by procedure and
// result with their durations, saves, the web face's event streams and,
// when asked, numeric variables as gauges labelled with name and id.
#ifndef VARSTORE_HTTP_METRICS_ROUTE_H
#define VARSTORE_HTTP_METRICS_ROUTE_H

#include "exchange.h"
#include "web_context.h"

namespace varstore::vard::http {

void serve_metrics(Exchange &ex, WebContext &web);

}  // namespace varstore::vard::http

#endif
