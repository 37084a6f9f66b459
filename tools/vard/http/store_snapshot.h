// The variables as the change stream's snapshot gives them: every matching
// definition with its value and type, all at one seq, read by a short
// in-process subscription.  A /metrics scrape reads its gauges so: one
// snapshot of the engine costs far less than a procedure call per variable.
#ifndef VARSTORE_HTTP_STORE_SNAPSHOT_H
#define VARSTORE_HTTP_STORE_SNAPSHOT_H

#include <optional>
#include <string>
#include <vector>

#include "name_patterns.h"
#include "store_gate.h"
#include "variable_reads.h"

namespace varstore::vard::http {

// Ascending by id; nullopt with *error when the change stream is not served
// in process, refuses the patterns, or gives no snapshot within a while.
// `peer` counts for the change stream's caps per peer.
std::optional<std::vector<VariableRow>> snapshot_variables(const NamePatterns &wanted,
                                                           const std::string &peer, StoreGate &gate,
                                                           std::string *error);

}  // namespace varstore::vard::http

#endif
