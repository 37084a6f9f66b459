// The variables as the change stream's snapshot gives them: every matching
// definition with its value and type, all at one seq, read by a short
// in-process subscription.  A /metrics scrape reads its gauges so: one
// snapshot of the engine costs far less than a procedure call per variable.
#ifndef VARSTORE_HTTP_STORE_SNAPSHOT_H
#define VARSTORE_HTTP_STORE_SNAPSHOT_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/event_format.h"
#include "name_patterns.h"
#include "store_gate.h"
#include "variable_reads.h"

namespace varstore::vard::http {

// Calls `visit` with each entry (a current record), ascending by id; false
// with *error when the change stream is not served in process, refuses the
// patterns, or gives no snapshot within a while.  `peer` counts for the
// change stream's caps per peer.
bool visit_snapshot(const NamePatterns &wanted, const std::string &peer, StoreGate &gate,
                    std::string *error,
                    const std::function<void(const events::RecordView &)> &visit);

// The entries as rows; nullopt with *error as above.
std::optional<std::vector<VariableRow>> snapshot_variables(const NamePatterns &wanted,
                                                           const std::string &peer, StoreGate &gate,
                                                           std::string *error);

}  // namespace varstore::vard::http

#endif
