// Running a batch of calls for a varctl subcommand, with the failure that
// stops a whole batch (no server, timeout) reported as for a single call.
#pragma once

#include <string>

#include "context.hpp"

namespace varctl {

// Runs the batch on the context's client.  False when the batch could not
// be run to its end; the failure has been reported ("varctl: WHAT: ...")
// and *status holds the exit status.
bool run_batch(Context &context, varstore::Batch &batch, const std::string &what, int *status);

}  // namespace varctl
