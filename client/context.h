// The ZeroMQ context shared by every client of the process: made by the
// first client that opens and ended when the last one closes.
#ifndef VARSTORE_CLIENT_CONTEXT_H
#define VARSTORE_CLIENT_CONTEXT_H

namespace varstore::client {

void *acquire_context();
void release_context();

}  // namespace varstore::client

#endif
