// What the routes of the web face share while it serves.
#pragma once

#include <atomic>

#include "http_options.hpp"
#include "name_patterns.hpp"
#include "request_guard.hpp"
#include "store_view.hpp"
#include "web_stats.hpp"

namespace vard::http {

struct WebContext {
  const HttpOptions &options;
  RequestGuard guard;
  StoreView store;
  SaveStats &saves;
  StreamStats streams;
  NamePatterns metrics_values;  // which numeric variables /metrics exports
  bool metrics_all = false;
  std::atomic<bool> stopping{false};
};

}  // namespace vard::http
