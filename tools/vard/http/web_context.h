// What the routes of the web face share while it serves.
#ifndef VARSTORE_HTTP_WEB_CONTEXT_H
#define VARSTORE_HTTP_WEB_CONTEXT_H

#include <atomic>

#include "event_encoding.h"
#include "http_options.h"
#include "name_patterns.h"
#include "request_guard.h"
#include "store_gate.h"
#include "web_stats.h"

namespace varstore::vard::http {

struct WebContext {
  const HttpOptions &options;
  RequestGuard guard;
  StoreGate gate;  // every call of the store passes it
  SaveStats &saves;
  StreamStats streams;
  EventEncodings encodings;     // shared by the event streams
  NamePatterns metrics_values;  // which numeric variables /metrics exports
  bool metrics_all = false;
  std::atomic<bool> stopping{false};
  std::atomic<int> history_reads{0};  // GET /api/v1/history under way
};

}  // namespace varstore::vard::http

#endif
