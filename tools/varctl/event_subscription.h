// Opening a subscription to the server's change stream with varctl's
// connection flags, and the pieces that watch and wait share.
#ifndef VARSTORE_VARCTL_EVENT_SUBSCRIPTION_H
#define VARSTORE_VARCTL_EVENT_SUBSCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "context.h"

namespace varstore::varctl {

struct StreamOptions {
  std::string events_endpoint;  // empty: beside the rpc endpoint, else the default
  std::vector<std::string> patterns;
  double deadband = 0;
  double interval_seconds = 0;
  bool final_after_quiet = false;  // see VARC_SUBSCRIBE_FINAL_AFTER_QUIET
};

// The events endpoint: the one given; else, with --endpoint unix://PATH,
// that one (the local endpoint carries the stream too); else, with
// --endpoint, the server's rule (common/endpoint_rule.h:
// VARSTORE_EVENTS_ENDPOINT, else "events" beside an ipc endpoint; "" for
// tcp); else "" for the client library's default (the local endpoint when
// the server offers one, else the same rule), which checks as its own.
std::string events_endpoint(const Context &context, const StreamOptions &options);

// Opens the subscription and waits (for the connection timeout) for its
// first event, so that a missing server is reported at once.  False after a
// failure, which has been reported, with the exit status in *status.
bool open_stream(Context &context, const StreamOptions &options, varstore::Subscription &sub,
                 varstore::Event &first, int *status);

// sub.next(timeout_ms) (-1: no limit) that ends the process as SIGPIPE
// would once standard output has lost its reader, also while nothing comes.
varstore::Result<varstore::Event> next_while_read(varstore::Subscription &sub, int timeout_ms);

// An event's time, local, to the millisecond; "(time unknown)" for 0 (a
// value not written since the store loaded it).
std::string event_time(std::int64_t time_ns);

// The same for --json: null for 0.
nlohmann::json event_time_json(std::int64_t time_ns);

}  // namespace varstore::varctl

#endif
