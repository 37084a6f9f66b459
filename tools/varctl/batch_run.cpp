/*
 * Queues calls into batches and runs them in order on the context's client; the first batch that
 * fails ends the run, and later ones are not sent.
 */
#include "batch_run.h"

namespace varstore::varctl {

namespace {

bool run_batch(Context &context, varstore::Batch &batch, const std::string &what, int *status) {
  varstore::Client *client = context.client(status);
  if (client == nullptr) return false;
  const varstore::Status done = batch.run(*client);
  if (done) return true;
  *status = context.fail(what, done.code);
  return false;
}

}  // namespace

varstore::Batch &BatchChain::room(int calls) {
  // With 1023 calls queued, one more still fits, but two would make 1025 and start a new batch.
  if (batches_.empty() || batches_.back().size() + calls > kCalls) batches_.emplace_back();
  return batches_.back();
}

bool BatchChain::run(Context &context, const std::string &what, int *status) {
  for (varstore::Batch &batch : batches_) {
    if (batch.size() > 0 && !run_batch(context, batch, what, status)) return false;
  }
  return true;
}

}  // namespace varstore::varctl
