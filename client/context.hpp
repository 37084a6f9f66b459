// The ZeroMQ context shared by every client of the process: made by the
// first client that opens and ended when the last one closes.
#pragma once

namespace varstore::client {

void *acquire_context();
void release_context();

}  // namespace varstore::client
