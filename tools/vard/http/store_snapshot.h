// The variables as the change stream's snapshot gives them: every matching
// definition with its value and type, all at one seq, read by a short
// in-process subscription.  A list of the API and a /metrics scrape read so:
// one snapshot of the engine costs far less than a procedure call per
// variable, and every entry stands at the same seq.
#ifndef VARSTORE_HTTP_STORE_SNAPSHOT_H
#define VARSTORE_HTTP_STORE_SNAPSHOT_H

#include <functional>
#include <string>

#include "common/event_format.h"
#include "name_patterns.h"
#include "store_gate.h"

namespace varstore::vard::http {

// Calls `visit` with each entry (a current record), ascending by id; false
// with *error when the change stream is not served in process, refuses the
// patterns, or gives no snapshot within a while.  The subscription is the
// host's (under no cap per peer): it lasts one request, and a peer holding
// its most event streams still gets its list and its scrape.
bool visit_snapshot(const NamePatterns &wanted, StoreGate &gate, std::string *error,
                    const std::function<void(const events::RecordView &)> &visit);

}  // namespace varstore::vard::http

#endif
