// Running batches of calls for a varctl subcommand, with the failure that
// stops a whole batch (no server, timeout) reported as for a single call.
#ifndef VARSTORE_VARCTL_BATCH_RUN_H
#define VARSTORE_VARCTL_BATCH_RUN_H

#include <deque>
#include <string>

#include "context.h"

namespace varstore::varctl {

// Calls of any number, queued in batches of at most kCalls and run one
// batch after the other, so that each batch has the client's whole
// timeout: an export or import of 100,000 variables takes as long as it
// needs while a server that stops answering is still found within one
// timeout.  The batches stay where they are (a deque), so a call is found
// again by its batch and its index there.
class BatchChain {
 public:
  static constexpr int kCalls = 1024;

  // The batch to queue the next `calls` calls in (kept together in one).
  varstore::Batch &room(int calls);
  bool empty() const { return batches_.empty(); }
  // Runs every batch in order on the context's client.  False when one
  // could not be run to its end (the batches before it have had their
  // effect): the failure has been reported ("varctl: WHAT: ...") and
  // *status holds the exit status.
  bool run(Context &context, const std::string &what, int *status);

 private:
  std::deque<varstore::Batch> batches_;
};

}  // namespace varstore::varctl

#endif
