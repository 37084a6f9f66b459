#include "batch_run.hpp"

namespace varctl {

bool run_batch(Context &context, varstore::Batch &batch, const std::string &what, int *status) {
  varstore::Client *client = context.client(status);
  if (client == nullptr) return false;
  const varstore::Status done = batch.run(*client);
  if (done) return true;
  *status = context.fail(what, done.code);
  return false;
}

}  // namespace varctl
